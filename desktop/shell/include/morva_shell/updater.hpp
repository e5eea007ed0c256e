// The self-updater's core: asks the one configured endpoint for the update
// manifest, streams the offered executable next to the installed one,
// verifies its minisign signature and replaces the executable by rename.
// Every call blocks (network, disk): run it on the runtime's blocking pool.
//
// The update manifest, a JSON object of at most `max_manifest_bytes`:
//   {
//     "version": "1.9.95",                  semantic version of the update
//     "notes": "What changed",              text, optional (empty)
//     "pub_date": "2026-12-16T10:00:00Z",   RFC 3339, optional (empty)
//     "platforms": {
//       "linux-x86_64": {
//         "url": "https://…/morva-desktop",    https only
//         "signature": "…"                     Base64 of the whole .minisig file
//       }
//     }
//   }
// The artifact is the host's single executable. Its signature is minisign's,
// prehashed ("ED", Ed25519 over BLAKE2b-512 of the file) or legacy ("Ed",
// Ed25519 over the file), by the key in `pubkey`; the signed trusted comment
// must hold the field "version:<the manifest's version>", so that an old
// signed build cannot be offered again under a newer version
// (tools/release.sh writes it).
//
// Failure texts start with what failed: "check failed: ", "download failed: ",
// "signature invalid: ", "not newer: ", "not writable: ", "install failed: ".
// Nothing is written next to the executable before the signature holds, and
// a failure leaves the installed executable as it was. An executable the user
// cannot replace (its folder is not writable, or it is the system's, under
// /usr but for /usr/local) gets "not writable: " from every call, the check
// included, before anything is fetched.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <morva_shell/semver.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace morva_shell {

// The component settings "updater": exactly the keys "endpoints" (one https
// address) and "pubkey" (Base64 of a two-line minisign public-key file).
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;

  [[nodiscard]] static std::expected<UpdaterSettings, std::string> from_json(
      const nlohmann::json& value);
};

struct UpdaterLimits {
  std::uint64_t max_manifest_bytes = 1 << 20;
  std::uint64_t max_artifact_bytes = std::uint64_t{512} << 20;
  long connect_timeout_s = 10;
  long check_timeout_s = 60;  // the whole manifest request
  // A transfer slower than this many bytes per second for that long ends.
  long low_speed_bytes = 1024;
  long low_speed_time_s = 30;
  long max_redirects = 3;
};

// The platform key of this build in the manifest's "platforms".
[[nodiscard]] std::string_view update_platform() noexcept;

// An update offered by the manifest, newer than the installed version.
struct Update {
  SemVer version;
  std::string date;  // the manifest's "pub_date", empty when absent
  std::string notes;
  std::string url;
  std::string signature;  // Base64 of the .minisig file
};

// {"version", "date", "notes"}: what the page is told of an update.
[[nodiscard]] nlohmann::ordered_json to_json(const Update& update);

struct DownloadStarted {
  std::optional<std::uint64_t> content_length;  // none when the server does not say
};
struct DownloadProgress {
  std::uint64_t chunk_length = 0;
};
struct DownloadFinished {};  // sent once the signature holds
using DownloadEvent = std::variant<DownloadStarted, DownloadProgress, DownloadFinished>;
using DownloadEventSink = std::function<void(const DownloadEvent&)>;

// {"event": "Started", "data": {"contentLength": n | null}},
// {"event": "Progress", "data": {"chunkLength": n}}, {"event": "Finished"}.
[[nodiscard]] nlohmann::ordered_json to_json(const DownloadEvent& event);

// A verified artifact in a temporary file beside the executable, not yet
// executable. Removed when destroyed unless it has been installed.
class DownloadedUpdate {
 public:
  DownloadedUpdate(DownloadedUpdate&& other) noexcept;
  DownloadedUpdate& operator=(DownloadedUpdate&& other) noexcept;
  DownloadedUpdate(const DownloadedUpdate&) = delete;
  DownloadedUpdate& operator=(const DownloadedUpdate&) = delete;
  ~DownloadedUpdate();

  [[nodiscard]] const SemVer& version() const noexcept { return version_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

 private:
  friend class Updater;
  DownloadedUpdate(std::filesystem::path path, int fd, SemVer version, std::uint64_t size);
  void discard() noexcept;

  std::filesystem::path path_;
  int fd_ = -1;
  SemVer version_;
  std::uint64_t size_ = 0;
};

class Updater {
 public:
  // `installed` is the running version; `executable` the file to replace.
  Updater(UpdaterSettings settings, SemVer installed, std::filesystem::path executable,
          UpdaterLimits limits = {});

  // The update the endpoint offers, or none when its version is not strictly
  // newer than the installed one; "not writable" without asking the endpoint
  // when the executable cannot be replaced.
  [[nodiscard]] std::expected<std::optional<Update>, std::string> check() const;

  // Streams the artifact into a temporary file beside the executable and
  // verifies it. Events go to `on_event` on the calling thread.
  [[nodiscard]] std::expected<DownloadedUpdate, std::string> download(
      const Update& update, const DownloadEventSink& on_event) const;

  // Replaces the executable by the downloaded file in one rename, with the
  // executable's mode. The running program keeps its own (old) file.
  [[nodiscard]] std::expected<void, std::string> install(DownloadedUpdate downloaded) const;

  [[nodiscard]] std::expected<void, std::string> download_and_install(
      const Update& update, const DownloadEventSink& on_event) const;

 private:
  UpdaterSettings settings_;
  SemVer installed_;
  std::filesystem::path executable_;
  UpdaterLimits limits_;
};

// The running program's file (/proc/self/exe resolved).
[[nodiscard]] std::expected<std::filesystem::path, std::string> current_executable();

}  // namespace morva_shell
