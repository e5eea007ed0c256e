// The image commands: RGBA images in the resource table.
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "app_core.hpp"
#include "args.hpp"
#include "images.hpp"
#include "plugin_table.hpp"

namespace morva_shell::plugins {

// Each element must be a whole number from 0 to 255; the first bad element fails the whole array
// with one message, and an empty array gives empty bytes.
std::expected<Bytes, std::string> json_bytes(const Json& value) {
  if (!value.is_array()) return std::unexpected("expected an array of bytes");
  Bytes out;
  out.reserve(value.size());
  for (const auto& b : value) {
    auto byte = whole_number(b, 255);
    if (!byte) return std::unexpected("expected an array of bytes");
    out.push_back(static_cast<std::uint8_t>(*byte));
  }
  return out;
}

std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  // The loader must be closed even after a failed write.
  GError* close_error = nullptr;
  // The close reports into error only when the write succeeded, so a write error is never
  // overwritten; a close error after a failed write goes to close_error and is dropped.
  ok = gdk_pixbuf_loader_close(loader, ok ? &error : &close_error) && ok;
  if (close_error) g_error_free(close_error);
  if (!ok) {
    // error can still be null when the loader failed without detail, hence the fallback text.
    std::string text =
        fmt::format("failed to decode the image: {}", error ? error->message : "unknown format");
    if (error) g_error_free(error);
    g_object_unref(loader);
    return std::unexpected(text);
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!decoded) {
    g_object_unref(loader);
    return std::unexpected("failed to decode the image: no picture in the data");
  }
  // add_alpha returns a new four-channel pixbuf whether or not the decoded one had alpha, so the
  // loader, which owns the decoded pixbuf, can be released right after.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  Image image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  // Pixbuf rows may be padded past width times 4 bytes, so each row is copied alone into a packed
  // buffer; width 3 gives 12-byte rows even if the stride is 16.
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  image.rgba.resize(row * image.height);
  for (int y = 0; y < image.height; ++y)
    std::memcpy(image.rgba.data() + row * y, pixels + static_cast<std::size_t>(stride) * y, row);
  g_object_unref(rgba);
  return image;
}

namespace {

std::expected<Image, std::string> raw_image(const Json& rgba, const Json& width,
                                            const Json& height) {
  // Capping both sides at 16384 keeps the expected byte count at most 16384 x 16384 x 4 = 2^30.
  auto w = whole_number(width, 16384), h = whole_number(height, 16384);
  if (!w || !h || *w == 0 || *h == 0)
    return std::unexpected("the width and height must be whole numbers from 1 to 16384");
  auto bytes = json_bytes(rgba);
  if (!bytes) return std::unexpected(bytes.error());
  Image image{static_cast<int>(*w), static_cast<int>(*h), std::move(*bytes)};
  // The bytes must be exactly width x height x 4: 2 x 3 pixels need 24 bytes, and 23 or 25 are
  // refused.
  if (image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return std::unexpected(fmt::format("expected {} bytes of RGBA for {} x {} pixels, got {}",
                                       static_cast<std::size_t>(image.width) * image.height * 4,
                                       image.width, image.height, image.rgba.size()));
  return image;
}

std::expected<Image, std::string> read_image_file(const std::string& path) {
  gchar* data = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(path.c_str(), &data, &size, &error)) {
    std::string text = fmt::format("failed to read the image {}: {}", path, error->message);
    g_error_free(error);
    return std::unexpected(text);
  }
  // File contents are decoded like page bytes, so any format the pixbuf loaders know works; the
  // buffer is freed whatever the decode result.
  auto image = decode_image({reinterpret_cast<const std::uint8_t*>(data), size});
  g_free(data);
  return image;
}

void respond_new(const AppHandle& app, const Invoke& call,
                 std::expected<Image, std::string> image) {
  if (!image) return call.responder.reject(image.error());
  // The image is stored in the resource table and the call resolves with the value add returns,
  // the id later commands read back.
  call.responder.resolve(resources(app).add(std::make_shared<ImageResource>(std::move(*image))));
}

void image_new(const AppHandle& app, Invoke& call) {
  const Json* rgba = find_arg(call, "rgba");
  const Json* width = find_arg(call, "width");
  const Json* height = find_arg(call, "height");
  // All three keys must be present; the first missing one, checked in rgba, width, height order,
  // names the error.
  if (!rgba || !width || !height)
    return call.responder.reject(bad_arg(call,
                                         !rgba    ? "rgba"
                                         : !width ? "width"
                                                  : "height",
                                         "missing"));
  auto image = raw_image(*rgba, *width, *height);
  // Every raw_image failure, a bad width or height included, is reported under the rgba key.
  if (!image) return call.responder.reject(bad_arg(call, "rgba", image.error()));
  respond_new(app, call, std::move(image));
}

void from_bytes(const AppHandle& app, Invoke& call) {
  // A body sent as raw bytes is decoded directly; only a JSON body is searched for a bytes array.
  if (const auto* raw = std::get_if<Bytes>(&call.body))
    return respond_new(app, call, decode_image(*raw));
  const Json* value = find_arg(call, "bytes");
  if (!value) return call.responder.reject(bad_arg(call, "bytes", fmt_missing(call, "bytes")));
  auto bytes = json_bytes(*value);
  if (!bytes) return call.responder.reject(bad_arg(call, "bytes", bytes.error()));
  respond_new(app, call, decode_image(*bytes));
}

void from_path(const AppHandle& app, Invoke& call) {
  auto path = required_arg<std::string>(call, "path");
  if (!path) return call.responder.reject(path.error());
  respond_new(app, call, read_image_file(*path));
}

std::expected<std::shared_ptr<ImageResource>, std::string> image_of(const AppHandle& app,
                                                                    const Invoke& call) {
  return resource_arg<ImageResource>(app, call, "image");
}

void rgba(const AppHandle& app, Invoke& call) {
  auto image = image_of(app, call);
  if (!image) return call.responder.reject(image.error());
  // The pixels go back as a JSON array of numbers, four per pixel, row by row.
  call.responder.resolve(Json((*image)->image.rgba));
}

void size(const AppHandle& app, Invoke& call) {
  auto image = image_of(app, call);
  if (!image) return call.responder.reject(image.error());
  call.responder.resolve(
      Json{{"width", (*image)->image.width}, {"height", (*image)->image.height}});
}

constexpr PluginCommand table[] = {
    {"plugin:image|new", &image_new},       {"plugin:image|from_bytes", &from_bytes},
    {"plugin:image|from_path", &from_path}, {"plugin:image|rgba", &rgba},
    {"plugin:image|size", &size},
};

}  // namespace

std::expected<Image, std::string> image_from_arg(const AppHandle& app, const Json& value) {
  // A number is read as a resource id; one that is not a whole number in the 32-bit range, or
  // names no image, gives the not-found error quoting the number as sent.
  if (value.is_number()) {
    auto rid = rid_of(value);
    auto image = rid ? resources(app).get<ImageResource>(*rid) : nullptr;
    if (!image) return std::unexpected(fmt::format("image resource {} not found", value.dump()));
    return image->image;
  }
  // An array is taken as encoded file bytes, not raw RGBA; raw pixels need the object form with
  // width and height.
  if (value.is_array()) {
    auto bytes = json_bytes(value);
    if (!bytes) return std::unexpected(bytes.error());
    return decode_image(*bytes);
  }
  if (value.is_object() && value.contains("rgba") && value.contains("width") &&
      value.contains("height"))
    return raw_image(value["rgba"], value["width"], value["height"]);
  return std::unexpected("expected an image id, encoded image bytes or {rgba, width, height}");
}

std::span<const PluginCommand> image_commands() {
  return table;
}

}  // namespace morva_shell::plugins
