/*
 * Sends one HTTP request with libcurl: a JSON body when one is given, an optional bearer token, no
 * proxy, and a 60 s limit. It returns the status code together with the reply parsed as JSON.
 */
#include "service_call.hpp"

#include <curl/curl.h>

namespace e2e {

using Json = nlohmann::json;

ServiceAnswer call_service(const std::string& method, const std::string& url, const Json& body,
                           const std::string& token) {
  ServiceAnswer answer;
  CURL* curl = curl_easy_init();
  // If curl cannot be set up, the answer keeps status 0 and a null body.
  if (!curl) return answer;
  // sent has to outlive curl_easy_perform, because CURLOPT_POSTFIELDS keeps the pointer without
  // copying the data.
  const std::string sent = body.is_null() ? "" : body.dump();
  std::string got;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!token.empty())
    headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // "*" bypasses every proxy, including one named in the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  if (!body.is_null()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    // With exceptions turned off, a body that is not JSON yields a discarded value instead of a
    // throw. The status is recorded for any completed transfer, including error codes.
    answer.body = Json::parse(got, nullptr, false);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

}  // namespace e2e
