/*
 * Checks a single manifest endpoint for a newer version, streams the offered artifact into a
 * temporary file beside the running executable, verifies its minisign signature against the
 * configured public key, and renames it over the executable. `Updater::check` fetches the manifest
 * under a byte cap and returns an update only when it is newer than the installed version.
 * `download` checks the version and https address and parses the signature before fetching
 * anything, then writes the body under a size cap while reporting events, and verifies the bytes
 * on disk. The returned `DownloadedUpdate` owns the temporary file and its descriptor, and unlinks
 * the file when destroyed unless `install` has renamed it into place. `replaceable` is checked at
 * every stage.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <morva_runner/util/text.hpp>
#include <morva_shell/updater.hpp>

#include "http.hpp"
#include "manifest.hpp"
#include "minisign.hpp"
#include "partial.hpp"

namespace morva_shell {
namespace {

namespace http = updater::http;
namespace manifest = updater::manifest;
namespace minisign = updater::minisign;
using morva_runner::util::os_error;
using Error = std::unexpected<std::string>;

// Every failure message has the form "what: why", for example fail("check failed", "timeout")
// gives "check failed: timeout".
Error fail(std::string_view what, std::string_view why) {
  return Error(fmt::format("{}: {}", what, why));
}

// These errno values select the "not writable" label instead of a generic failure in download and
// install.
bool permission_error(int code) {
  return code == EACCES || code == EPERM || code == EROFS;
}

// A folder of the system's own software: /usr but for /usr/local, and the
// /bin and /sbin of a system whose /usr is not merged. What lies there the
// package manager installed and alone replaces, whoever runs the program
// (root may write there, and must not update it behind the package manager).
bool system_folder(const std::filesystem::path& dir) {
  const auto normal = dir.lexically_normal();
  auto part = normal.begin();
  const auto end = normal.end();
  // A relative or empty path, or "/" alone, is never a system folder; for an absolute path the
  // iterator yields "/" first.
  if (part == end || *part != "/" || ++part == end) return false;
  if (*part == "bin" || *part == "sbin") return true;
  // For example, "/usr/bin" gives "usr" then "bin", which is not "local", so it is true;
  // "/usr/local/bin" is false; "/usr" alone is true because the iterator reaches the end.
  return *part == "usr" && (++part == end || *part != "local");
}

// Whether the executable is this user's to replace: not the system's, and in
// a folder where the user may create the update's file and rename it.
std::expected<void, std::string> replaceable(const std::filesystem::path& executable) {
  const auto dir = executable.parent_path();
  if (system_folder(dir))
    return fail("not writable",
                fmt::format("{}: the system's package manager installs its updates", dir.string()));
  // AT_EACCESS tests write access with the effective user and group, the identity that mkostemp
  // and rename will act with.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) != 0)
    return fail("not writable", fmt::format("{}: {}", dir.string(), os_error(errno)));
  return {};
}

// The update's signature, parsed before anything is fetched.
struct Verifier {
  minisign::PublicKey key;
  minisign::Signature signature;
};

// Checks that the key and signature parse, that the signature's key id matches the key, and that
// the version named in the signed trusted comment equals the offered one. Build metadata is
// compared on its own as well as through SemVer's operator.
std::expected<Verifier, std::string> verifier_for(const UpdaterSettings& settings,
                                                  const Update& update) {
  auto key = minisign::parse_public_key(settings.pubkey);
  if (!key) return fail("signature invalid", key.error());
  auto sig = minisign::parse_signature(update.signature);
  if (!sig) return fail("signature invalid", sig.error());
  if (auto id = minisign::check_key_id(*key, *sig); !id)
    return fail("signature invalid", id.error());
  // The trusted comment is covered by the signature, so a signature made for one version fails
  // when offered under another version number.
  const auto signed_version = manifest::signed_version(sig->trusted_comment);
  auto parsed = SemVer::parse(signed_version);
  if (!parsed || *parsed != update.version || parsed->build != update.version.build)
    return fail("signature invalid", fmt::format("the signed version \"{}\" is not the offered {}",
                                                 signed_version, update.version.to_string()));
  return Verifier{*key, std::move(*sig)};
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes,
                                           const std::filesystem::path& path) {
  while (!bytes.empty()) {
    // A short write leaves the rest in `bytes` for the next pass, and a write interrupted by a
    // signal is retried.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("write {}", path.string()), os_error(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Verifies the file's bytes as they are on disk.
std::expected<void, std::string> verify_file(int fd, std::uint64_t size, const Verifier& v) {
  // download rejects an empty artifact before calling this, so `size` is never zero here.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return fail("download failed: map the artifact", os_error(errno));
  // The bytes are read back from the file rather than taken from the streamed chunks, so what is
  // verified is exactly what install will rename.
  auto r = minisign::verify(
      v.key, v.signature, {static_cast<const unsigned char*>(map), static_cast<std::size_t>(size)});
  ::munmap(map, size);
  if (!r) return fail("signature invalid", r.error());
  return {};
}

// The sink is the caller's code: whatever it throws becomes a failure.
std::expected<void, std::string> emit(const DownloadEventSink& sink, const DownloadEvent& event) {
  // An empty sink is allowed. A throwing sink becomes an error that the http sink callbacks
  // return.
  try {
    if (sink) sink(event);
    return {};
  } catch (const std::exception& e) {
    return fail("progress event", e.what());
  } catch (...) {
    return Error("progress event: unknown failure");
  }
}

}  // namespace

// Takes ownership of both the file at `path` and the open descriptor.
DownloadedUpdate::DownloadedUpdate(std::filesystem::path path, int fd, SemVer version,
                                   std::uint64_t size)
    : path_(std::move(path)), fd_(fd), version_(std::move(version)), size_(size) {}

// The source is left with an empty path and fd -1, so its destructor neither unlinks nor closes
// anything.
DownloadedUpdate::DownloadedUpdate(DownloadedUpdate&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      version_(std::move(o.version_)),
      size_(o.size_) {
  o.path_.clear();
}

DownloadedUpdate& DownloadedUpdate::operator=(DownloadedUpdate&& o) noexcept {
  if (this != &o) {
    // Releases this object's own file before taking over the other's.
    discard();
    path_ = std::move(o.path_);
    o.path_.clear();
    fd_ = std::exchange(o.fd_, -1);
    version_ = std::move(o.version_);
    size_ = o.size_;
  }
  return *this;
}

DownloadedUpdate::~DownloadedUpdate() {
  discard();
}

// The file is unlinked and its hold released only while `path_` is set. install clears it after
// the rename so that the new executable survives. The descriptor is closed in either case, and a
// second call does nothing.
void DownloadedUpdate::discard() noexcept {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    updater::partial::release(path_);
  }
  path_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Updater::Updater(UpdaterSettings settings, SemVer installed, std::filesystem::path executable,
                 UpdaterLimits limits)
    : settings_(std::move(settings)),
      installed_(std::move(installed)),
      executable_(std::move(executable)),
      limits_(limits) {}

std::expected<std::optional<Update>, std::string> Updater::check() const {
  // Zero endpoints, or more than one, are refused.
  if (settings_.endpoints.size() != 1)
    return fail("check failed",
                fmt::format("expected one endpoint, found {}", settings_.endpoints.size()));
  // An update that could not be installed is not offered: nothing is asked.
  if (auto r = replaceable(executable_); !r) return Error(r.error());
  const std::string& endpoint = settings_.endpoints.front();
  std::string body;
  // The declared length, when the server gives one, is refused early. The second callback enforces
  // the cap on the bytes actually received. With a cap of 65536, 65000 bytes held plus a 1000-byte
  // chunk is 66000, which fails.
  http::Sink sink{[&](std::optional<std::uint64_t> length) -> std::expected<void, std::string> {
                    if (length && *length > limits_.max_manifest_bytes)
                      return Error(fmt::format("the manifest is larger than {} bytes",
                                               limits_.max_manifest_bytes));
                    return {};
                  },
                  [&](std::string_view chunk) -> std::expected<void, std::string> {
                    if (body.size() + chunk.size() > limits_.max_manifest_bytes)
                      return Error(fmt::format("the manifest is larger than {} bytes",
                                               limits_.max_manifest_bytes));
                    body.append(chunk);
                    return {};
                  }};
  // check passes `check_timeout_s` to the transfer, and download passes 0 in its place.
  const http::Options options{limits_.connect_timeout_s, limits_.check_timeout_s,
                              limits_.low_speed_bytes, limits_.low_speed_time_s,
                              limits_.max_redirects};
  if (auto r = http::get(endpoint, options, sink); !r) return fail("check failed", r.error());
  auto update = manifest::parse(body);
  if (!update) return fail("check failed", update.error());
  // An equal or older version is not an error: no update is returned.
  if (!(update->version > installed_)) return std::nullopt;
  return std::move(*update);
}

std::expected<DownloadedUpdate, std::string> Updater::download(
    const Update& update, const DownloadEventSink& on_event) const {
  // Rechecked because the Update may not come from check.
  if (!(update.version > installed_))
    return fail("not newer", fmt::format("{} is not newer than the installed {}",
                                         update.version.to_string(), installed_.to_string()));
  if (!http::is_https(update.url))
    return fail("download failed", fmt::format("not an https address: {}", update.url));
  // The signature is parsed and matched to the version before any file is created or any byte is
  // fetched.
  auto verifier = verifier_for(settings_, update);
  if (!verifier) return Error(verifier.error());

  // The temporary file sits beside the executable so that the install is one
  // rename on the same file system; only its owner may read it until then.
  if (auto r = replaceable(executable_); !r) return Error(r.error());
  const auto dir = executable_.parent_path();
  // mkostemp fills in the template in place, so `name` holds the created file's path afterwards.
  std::string name = updater::partial::name_template(executable_);
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    return fail(permission_error(code) ? "not writable" : "download failed",
                fmt::format("{}: {}", dir.string(), os_error(code)));
  }
  // Held and wrapped at once, so any early return below unlinks the partial file through the
  // destructor.
  updater::partial::hold(name, fd);
  DownloadedUpdate file(name, fd, update.version, 0);

  const std::uint64_t cap = limits_.max_artifact_bytes;
  const auto over_cap = [cap] {
    return Error(fmt::format("the artifact is larger than the cap of {} bytes", cap));
  };
  std::uint64_t received = 0;
  http::Sink sink{[&](std::optional<std::uint64_t> length) -> std::expected<void, std::string> {
                    if (length && *length > cap) return over_cap();
                    return emit(on_event, DownloadStarted{length});
                  },
                  [&](std::string_view chunk) -> std::expected<void, std::string> {
                    if (received + chunk.size() > cap) return over_cap();
                    if (auto w = write_all(fd, chunk, file.path()); !w) return w;
                    received += chunk.size();
                    return emit(on_event, DownloadProgress{chunk.size()});
                  }};
  // No `check_timeout_s` is given here; the low-speed limits and the byte cap still apply.
  const http::Options options{limits_.connect_timeout_s, 0, limits_.low_speed_bytes,
                              limits_.low_speed_time_s, limits_.max_redirects};
  if (auto r = http::get(update.url, options, sink); !r) return fail("download failed", r.error());
  if (received == 0) return fail("download failed", "the artifact is empty");
  // Recorded only after the whole body has arrived.
  file.size_ = received;
  // mmap reads from offset 0 of the same descriptor the chunks were written through.
  if (auto v = verify_file(fd, received, *verifier); !v) return Error(v.error());
  // DownloadFinished is reported only after the signature has verified.
  if (auto e = emit(on_event, DownloadFinished{}); !e) return fail("download failed", e.error());
  return file;
}

// `downloaded` is taken by value, so its file is removed when install returns unless the rename
// succeeded.
std::expected<void, std::string> Updater::install(DownloadedUpdate downloaded) const {
  if (downloaded.path_.empty()) return fail("install failed", "nothing was downloaded");
  // A rename works only on one file system, so the file must sit in the executable's directory.
  if (downloaded.path_.parent_path() != executable_.parent_path())
    return fail("install failed", "the update was downloaded for another directory");
  if (auto r = replaceable(executable_); !r) return Error(r.error());
  const auto dir = executable_.parent_path();
  struct stat st {};
  if (::stat(executable_.c_str(), &st) != 0)
    return fail("install failed", fmt::format("{}: {}", executable_.string(), os_error(errno)));
  const int fd = downloaded.fd_;
  // Copies the executable's permission bits, including setuid, setgid and sticky bits (07777). The
  // data is synced before the rename so the new executable is never an unsynced file.
  if (::fchmod(fd, st.st_mode & 07777) != 0 || ::fsync(fd) != 0)
    return fail("install failed",
                fmt::format("{}: {}", downloaded.path_.string(), os_error(errno)));
  // rename replaces the executable in one step; a running process keeps using the old file.
  if (::rename(downloaded.path_.c_str(), executable_.c_str()) != 0) {
    const int code = errno;
    return fail(permission_error(code) ? "not writable" : "install failed",
                fmt::format("{}: {}", dir.string(), os_error(code)));
  }
  // Releasing and clearing the path keeps the destructor from unlinking what is now the
  // executable; it still closes the descriptor.
  updater::partial::release(downloaded.path_);
  downloaded.path_.clear();  // it is the executable now
  // Make the rename itself durable; the new file is in place either way.
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

std::expected<void, std::string> Updater::download_and_install(
    const Update& update, const DownloadEventSink& on_event) const {
  auto downloaded = download(update, on_event);
  if (!downloaded) return Error(downloaded.error());
  return install(std::move(*downloaded));
}

// On Linux, /proc/self/exe is a link to the running program's file.
std::expected<std::filesystem::path, std::string> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("install failed", fmt::format("/proc/self/exe: {}", ec.message()));
  return path;
}

}  // namespace morva_shell
