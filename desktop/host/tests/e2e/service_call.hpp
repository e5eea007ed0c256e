// One JSON call to the stand-in service, as the web client makes it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace e2e {

struct ServiceAnswer {
  long status = 0;
  nlohmann::json body;
};

// Status 0 when the call could not be made.
ServiceAnswer call_service(const std::string& method, const std::string& url,
                           const nlohmann::json& body = nullptr, const std::string& token = {});

}  // namespace e2e
