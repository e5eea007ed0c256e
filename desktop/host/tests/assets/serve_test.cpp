/*
 * Checks how bundled assets are served from an AssetTable. serve_url and serve_path strip the
 * query and fragment, percent-decode the path, then look it up, trying `X.html`, `X/index.html`
 * and finally the root `index.html` when a key is missing. The content type comes from the
 * requested path, and every answer carries exactly two headers. content_type_for tries
 * leading-byte signatures before the extension. Fallback attempts are logged at debug level
 * through the morva_runner log filter, and a table without `index.html` makes every fallback a
 * status 500.
 */
#include "assets/serve.hpp"

#include <gtest/gtest.h>

#include "fixture_empty.hpp"
#include "fixture_no_index.hpp"
#include "fixture_site.hpp"
#include "morva_runner/log/log.hpp"

using namespace morva_desktop::assets;

namespace {

// Prefix that marks a URL as ours, and the value expected in `Access-Control-Allow-Origin`.
constexpr std::string_view origin = "morva://localhost";

std::string header(const AssetResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

}  // namespace

// Every URL answers 200, including unknown routes, foreign origins and dot segments, which all
// land on `/index.html`. A directory-like path tries `X.html` before `X/index.html`.
TEST(ServeAsset, PathRulesFallbacksAndContentTypes) {
  struct Case {
    std::string url;
    std::string served_key;  // the file whose bytes answer
    std::string type;
  } cases[] = {
      {"morva://localhost", "/index.html", "text/html"},
      {"morva://localhost/", "/index.html", "text/html"},
      {"morva://localhost/index.html?x=1#top", "/index.html", "text/html"},
      {"morva://localhost/?next=/assets/app.js", "/index.html", "text/html"},
      {"morva://localhost/assets/app.js?v=2", "/assets/app.js", "text/javascript"},
      {"morva://localhost/assets/app.js#section", "/assets/app.js", "text/javascript"},
      {"morva://localhost/assets/worker.mjs", "/assets/worker.mjs", "text/javascript"},
      {"morva://localhost/assets/style.css", "/assets/style.css", "text/css"},
      {"morva://localhost/with%20space.txt", "/with space.txt", "text/plain"},
      {"morva://localhost/h%C3%A9llo.txt", "/h\xc3\xa9llo.txt", "text/plain"},
      {"morva://localhost/%61ssets/%61pp.js", "/assets/app.js", "text/javascript"},
      {"morva://localhost/about", "/about.html", "text/html"},
      {"morva://localhost/about/", "/about.html", "text/html"},
      {"morva://localhost/guide", "/guide/index.html", "text/html"},
      {"morva://localhost/guide/", "/guide/index.html", "text/html"},
      {"morva://localhost/settings/profile", "/index.html", "text/html"},
      {"morva://localhost/missing/", "/index.html", "text/html"},
      // The type follows the requested path, not the file a fallback found.
      {"morva://localhost/missing.js", "/index.html", "text/javascript"},
      {"morva://localhost/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html"},
      {"morva://localhost/assets/module.wasm", "/assets/module.wasm", "application/wasm"},
      {"morva://localhost/manifest.webmanifest", "/manifest.webmanifest", "text/html"},
      {"morva://localhost/assets/logo.svg", "/assets/logo.svg", "image/svg+xml"},
      {"morva://localhost/icon.png", "/icon.png", "image/png"},
      {"morva://localhost/fonts/mono.woff2", "/fonts/mono.woff2", "font/woff2"},
      {"morva://localhost/assets/random.bin", "/assets/random.bin", "application/octet-stream"},
      {"morva://localhost/empty.txt", "/empty.txt", "text/plain"},
      {"morva://localhost/.well-known/apple-developer-merchantid-domain-association",
       "/.well-known/apple-developer-merchantid-domain-association", "text/html"},
      // Another origin, or one that only starts like ours, is the page.
      {"https://example.com/assets/app.js", "/index.html", "text/html"},
      {"morva://localhostile/assets/app.js", "/index.html", "text/html"},
  };
  const auto& table = fixture_site();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto r = serve_url(table, c.url, origin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, c.type);
    // The `Content-Type` header must agree with the `content_type` field.
    EXPECT_EQ(header(r, "Content-Type"), c.type);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(header(r, "Content-Security-Policy"), "<none>");
    // Exactly two headers, so no Content-Security-Policy or any other header is added.
    EXPECT_EQ(r.headers.size(), 2u);
    // The body must equal the bytes stored under `served_key`, which shows which fallback actually
    // answered.
    EXPECT_EQ(r.body, *table.get(c.served_key));
  }
}

TEST(ServeAsset, PathFormMatchesUrlForm) {
  const auto& table = fixture_site();
  for (const char* path : {"", "/", "/assets/app.js?v=1", "/about/", "/route#x"}) {
    SCOPED_TRACE(path);
    const auto by_path = serve_path(table, path, origin);
    // The URL form is the origin followed by the path, so both forms must resolve the same key and
    // type.
    const auto by_url = serve_url(table, std::string(origin) + path, origin);
    EXPECT_EQ(by_path.body, by_url.body);
    EXPECT_EQ(by_path.content_type, by_url.content_type);
  }
}

TEST(ServeAsset, HtmlIsPassedOnAsValidText) {
  const auto r = serve_url(fixture_site(), "morva://localhost/latin1.html", origin);
  EXPECT_EQ(r.status, 200);
  // The expected body is a literal, so any change in how bytes that are not valid text get
  // replaced in HTML will fail here.
  EXPECT_EQ(r.body, "<!doctype html><p>caf\xef\xbf\xbd \xef\xbf\xbd bytes</p>\n");
  // Other types keep their bytes untouched.
  const auto bin = serve_url(fixture_site(), "morva://localhost/assets/random.bin", origin);
  // A binary body must equal the table entry byte for byte.
  EXPECT_EQ(bin.body, *fixture_site().get("/assets/random.bin"));
}

TEST(ServeAsset, FallbacksAreLoggedAtDebugLevel) {
  struct Case {
    const char* path;
    std::vector<std::string> records;
  } cases[] = {
      {"/assets/app.js", {}},
      {"/about/", {"Asset `about` not found; fallback to about.html"}},
      {"/guide",
       {"Asset `guide` not found; fallback to guide.html",
        "Asset `guide` not found; fallback to guide/index.html"}},
      {"/chat/42",
       {"Asset `chat/42` not found; fallback to chat/42.html",
        "Asset `chat/42` not found; fallback to chat/42/index.html",
        "Asset `chat/42` not found; fallback to index.html"}},
  };
  // Enables debug records only for this module's logger.
  morva_runner::log::set_filter("morva_desktop::assets=debug");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::internal::CaptureStderr();
    (void)serve_path(fixture_site(), c.path, origin);
    const std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    // Splits the captured output on newlines; text after the last newline is dropped.
    for (std::size_t at = 0, nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(err.substr(at, nl - at));
    }
    ASSERT_EQ(lines.size(), c.records.size()) << err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find("DEBUG"), std::string::npos) << lines[i];
      // The record text must follow the closing bracket of the log prefix exactly.
      EXPECT_TRUE(lines[i].ends_with("] " + c.records[i])) << lines[i];
    }
  }
  // Without a debug filter nothing is written.
  morva_runner::log::set_filter("");
  testing::internal::CaptureStderr();
  (void)serve_path(fixture_site(), "/chat/42", origin);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// With no `index.html` in the table, any request that needs a fallback answers 500 with a
// plain-text body naming `index.html`. A direct request for `/index.html` gets the same answer.
TEST(ServeAsset, NoIndexHtmlIsStatus500) {
  for (const AssetTable* table : {&fixture_no_index(), &fixture_empty()}) {
    for (const char* path : {"", "/route", "/index.html"}) {
      SCOPED_TRACE(path);
      const auto r = serve_path(*table, path, origin);
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.content_type, "text/plain");
      EXPECT_NE(r.body.find("index.html"), std::string::npos);
    }
  }
  // A file that exists is still served.
  EXPECT_EQ(serve_path(fixture_no_index(), "/other.txt", origin).status, 200);
}

// Extensions are matched case-insensitively, and an unknown or missing extension gives `text/html`
// while `.bin` gives octet-stream. Signature cases expect the type the case names regardless of
// extension; only `.svg` overrides a signature. Text that merely begins like a signature falls
// back to its extension.
TEST(ContentType, SignatureFirstThenExtension) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view bytes;
    std::string_view path;
    std::string_view type;
  } cases[] = {
      {"a{}", "x.css", "text/css"},
      {"a{}", "x.less", "text/css"},
      {"a{}", "x.sass", "text/css"},
      {"a{}", "x.styl", "text/css"},
      {"a,b", "x.csv", "text/csv"},
      {"<p>", "x.html", "text/html"},
      {"icon", "x.ico", "image/vnd.microsoft.icon"},
      {"f()", "x.js", "text/javascript"},
      {"f()", "x.mjs", "text/javascript"},
      {"f()", "X.JS", "text/javascript"},
      {"{}", "x.json", "application/json"},
      {"{}", "x.jsonld", "application/ld+json"},
      {"....", "x.mp4", "video/mp4"},
      {"{\\rtf", "x.rtf", "application/rtf"},
      {"<svg/>", "x.svg", "image/svg+xml"},
      {"words", "x.txt", "text/plain"},
      {"data", "x.bin", "application/octet-stream"},
      {"data", "x.onnx", "text/html"},
      {"data", "x", "text/html"},
      {"data", ".hidden", "text/html"},
      {"data", "dir.v2/file", "text/html"},
      {"data", "", "text/html"},
      // Signatures win over the extension.
      {"\x89PNG\r\n\x1a\n...."sv, "x.js", "image/png"},
      {"\0asm\1\0\0\0"sv, "x.txt", "application/wasm"},
      {"wOFF...."sv, "x", "font/woff"},
      {"wOF2...."sv, "x", "font/woff2"},
      {"\0\1\0\0\0..."sv, "x", "font/ttf"},
      {"OTTO...."sv, "x", "font/otf"},
      {"\xff\xd8\xff\xe0"sv, "x", "image/jpeg"},
      {"GIF89a.."sv, "x", "image/gif"},
      {"RIFF\0\0\0\0WEBPVP8 "sv, "x", "image/webp"},
      {"\0\0\1\0\1\0"sv, "x", "image/vnd.microsoft.icon"},
      {"\0\0\0\x20"
       "ftypisom"sv,
       "x", "video/mp4"},
      {"%PDF-1.7"sv, "x", "application/pdf"},
      {"\x1f\x8b\x08\0"sv, "x.js", "application/gzip"},
      // SVG goes by its extension only.
      {"\x89PNG\r\n\x1a\n...."sv, "x.svg", "image/svg+xml"},
      // Text starting like a bitmap header is not one.
      {"BM is a name", "notes.txt", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(content_type_for(c.bytes, c.path), c.type);
  }
}
