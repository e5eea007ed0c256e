#include "input_x11.hpp"

#include <X11/extensions/XTest.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "keysyms_x11.hpp"
#include "morva_runner/util/numeric.hpp"
#include "morva_runner/util/text.hpp"
#include "morva_runner/util/utf8.hpp"

namespace morva_runner::platform::x11 {
namespace {

// Scrolling is one button click per line on X11; a bound keeps an absurd
// amount from holding the action for minutes.
constexpr std::int64_t kMaxScrollLines = 1000;

unsigned button_number(MouseButton button) {
  switch (button) {
    case MouseButton::left:
      return 1;
    case MouseButton::middle:
      return 2;
    case MouseButton::right:
      return 3;
  }
  return 1;
}

}  // namespace

std::expected<std::unique_ptr<InputFacility>, std::string> X11Input::create(
    const std::optional<std::string>& name) {
  auto c = Connection::open(name);
  if (!c) return std::unexpected(c.error());
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension((*c)->get(), &event_base, &error_base, &major, &minor)) {
    return std::unexpected(
        fmt::format("XTest extension is not available on X display \"{}\"", (*c)->name()));
  }
  std::unique_ptr<X11Input> input(new X11Input(std::move(*c)));
  if (auto loaded = input->load_keymap(); !loaded) return std::unexpected(loaded.error());
  return input;
}

X11Input::X11Input(std::unique_ptr<Connection> c) : c_(std::move(c)) {
  std::tie(origin_x_, origin_y_) = main_origin(*c_);
  // Our fake events must not be held back by another client's server grab.
  XTestGrabControl(c_->get(), True);
}

X11Input::~X11Input() {
  if (c_->broken()) return;
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) send_stroke(it->stroke, false);
  for (const auto& [sym, code] : remapped_) {
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(c_->get(), code, 1, &none, 1);
  }
  (void)c_->sync_error();
}

std::expected<void, std::string> X11Input::load_keymap() {
  Display* d = c_->get();
  keymap_.reset(XkbGetMap(d, XkbAllClientInfoMask, XkbUseCoreKbd));
  modmap_.reset(XGetModifierMapping(d));
  if (!keymap_ || !modmap_) return std::unexpected("X input: cannot read the keyboard map");
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) == Success) group_ = state.group;

  // Spare keycodes: no symbol in any group, not bound to a modifier.
  const auto is_modifier = [&](KeyCode code) {
    const int n = 8 * modmap_->max_keypermod;
    return std::find(modmap_->modifiermap, modmap_->modifiermap + n, code) !=
           modmap_->modifiermap + n;
  };
  for (int code = keymap_->max_key_code; code >= keymap_->min_key_code; --code) {
    const auto kc = static_cast<KeyCode>(code);
    bool empty = true;
    for (int i = 0; i < XkbKeyNumSyms(keymap_.get(), kc) && empty; ++i) {
      empty = XkbKeySymsPtr(keymap_.get(), kc)[i] == NoSymbol;
    }
    if (empty && !is_modifier(kc)) spare_.push_back(kc);
  }
  if (auto error = c_->sync_error()) return std::unexpected("X input: " + *error);
  return {};
}

// The keycode of `sym` in the current group with the fewest modifiers, and
// the modifier keys that select its level.
std::optional<X11Input::Stroke> X11Input::find_in_keymap(KeySym sym) const {
  XkbDescPtr desc = keymap_.get();
  std::optional<Stroke> best;
  int best_mods = 99;
  for (int code = desc->min_key_code; code <= desc->max_key_code; ++code) {
    const auto kc = static_cast<KeyCode>(code);
    const int groups = XkbKeyNumGroups(desc, kc);
    if (groups == 0) continue;
    const int g = static_cast<int>(group_) < groups ? static_cast<int>(group_) : 0;
    const int width = XkbKeyGroupWidth(desc, kc, g);
    for (int level = 0; level < width; ++level) {
      if (XkbKeySymEntry(desc, kc, level, g) != sym) continue;
      // The modifier sets that select this level; level 0 needs none.
      std::optional<unsigned> mask;
      if (level == 0) {
        mask = 0;
      } else {
        XkbKeyTypePtr type = XkbKeyKeyType(desc, kc, g);
        for (int i = 0; i < type->map_count; ++i) {
          const XkbKTMapEntryRec& e = type->map[i];
          if (!e.active || e.level != level || (e.mods.mask & LockMask)) continue;
          if (!mask || std::popcount(e.mods.mask) < std::popcount(*mask)) mask = e.mods.mask;
        }
      }
      if (!mask || std::popcount(*mask) >= best_mods) continue;
      Stroke stroke{kc, {}};
      bool ok = true;
      for (int bit = 0; bit < 8 && ok; ++bit) {
        if (!(*mask & (1u << bit))) continue;
        const KeyCode* keys = modmap_->modifiermap + bit * modmap_->max_keypermod;
        const KeyCode* found =
            std::find_if(keys, keys + modmap_->max_keypermod, [](KeyCode k) { return k != 0; });
        ok = found != keys + modmap_->max_keypermod;
        if (ok) stroke.modifiers.push_back(*found);
      }
      if (!ok) continue;
      best_mods = std::popcount(*mask);
      best = std::move(stroke);
    }
  }
  return best;
}

std::expected<KeyCode, std::string> X11Input::remap(KeySym sym) {
  if (auto it = remapped_.find(sym); it != remapped_.end()) return it->second;
  if (spare_.empty()) {
    return std::unexpected(
        fmt::format("X input: no free keycode to type the key symbol 0x{:x}", sym));
  }
  // Spares are used in turn; a spare taken back loses its earlier symbol.
  const KeyCode code = spare_[next_spare_++ % spare_.size()];
  std::erase_if(remapped_, [code](const auto& entry) { return entry.second == code; });
  KeySym syms[2] = {sym, sym};
  XChangeKeyboardMapping(c_->get(), code, 2, syms, 1);
  if (auto error = c_->sync_error()) return std::unexpected("X input: remap a keycode: " + *error);
  remapped_[sym] = code;
  return code;
}

std::expected<X11Input::Stroke, std::string> X11Input::resolve(KeySym sym) {
  if (auto remapped = remapped_.find(sym); remapped != remapped_.end()) {
    return Stroke{remapped->second, {}};
  }
  if (auto found = find_in_keymap(sym)) return *found;
  auto code = remap(sym);
  if (!code) return std::unexpected(code.error());
  return Stroke{*code, {}};
}

std::expected<X11Input::Stroke, std::string> X11Input::resolve_key(const Key& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) return resolve(named_key_keysym(*named));
  const char ch = std::get<CharacterKey>(key).character;
  const auto sym = character_keysym(static_cast<unsigned char>(ch));
  if (!sym) return std::unexpected(fmt::format("X input: no key types the character {}", int(ch)));
  return resolve(*sym);
}

void X11Input::send_key(KeyCode code, bool press) {
  XTestFakeKeyEvent(c_->get(), code, press ? True : False, CurrentTime);
}

// Modifiers go down before the key and come up after it.
void X11Input::send_stroke(const Stroke& stroke, bool press) {
  if (press) {
    for (KeyCode m : stroke.modifiers) send_key(m, true);
    send_key(stroke.code, true);
  } else {
    send_key(stroke.code, false);
    for (auto it = stroke.modifiers.rbegin(); it != stroke.modifiers.rend(); ++it) {
      send_key(*it, false);
    }
  }
}

InputStatus X11Input::sync(const char* step) {
  if (auto error = c_->sync_error()) return std::unexpected(fmt::format("{}: {}", step, *error));
  return {};
}

std::expected<GlobalPoint, std::string> X11Input::pointer_position() {
  if (c_->broken()) return std::unexpected(*c_->sync_error());
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(c_->get(), c_->root(), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
    return std::unexpected("query pointer: the pointer is on another X screen");
  }
  if (auto error = c_->sync_error()) return std::unexpected("query pointer: " + *error);
  return GlobalPoint{util::saturate<std::int32_t>(std::int64_t{rx} - origin_x_),
                     util::saturate<std::int32_t>(std::int64_t{ry} - origin_y_)};
}

InputStatus X11Input::move_absolute(GlobalPoint point) {
  const std::int64_t x = std::int64_t{point.x} + origin_x_;
  const std::int64_t y = std::int64_t{point.y} + origin_y_;
  XTestFakeMotionEvent(c_->get(), DefaultScreen(c_->get()), util::saturate<std::int32_t>(x),
                       util::saturate<std::int32_t>(y), CurrentTime);
  return sync("move pointer");
}

InputStatus X11Input::move_relative(std::int32_t dx, std::int32_t dy) {
  // Absolute moves from the current position: relative XTest motion may be
  // accelerated by the server.
  auto at = pointer_position();
  if (!at) return std::unexpected(at.error());
  return move_absolute({util::saturate<std::int32_t>(std::int64_t{at->x} + dx),
                        util::saturate<std::int32_t>(std::int64_t{at->y} + dy)});
}

InputStatus X11Input::press_button(MouseButton button) {
  XTestFakeButtonEvent(c_->get(), button_number(button), True, CurrentTime);
  return sync("press mouse button");
}

InputStatus X11Input::release_button(MouseButton button) {
  XTestFakeButtonEvent(c_->get(), button_number(button), False, CurrentTime);
  return sync("release mouse button");
}

// X clients count multiple clicks themselves from the press times and
// positions, so clicks sent back to back arrive as a double or triple click.
InputStatus X11Input::click_button(MouseButton button) {
  XTestFakeButtonEvent(c_->get(), button_number(button), True, CurrentTime);
  XTestFakeButtonEvent(c_->get(), button_number(button), False, CurrentTime);
  return sync("click mouse button");
}

InputStatus X11Input::scroll(ScrollAxis axis, std::int32_t lines) {
  if (lines == 0) return {};
  // Buttons 4/5 scroll up/down, 6/7 left/right.
  const unsigned button = axis == ScrollAxis::vertical ? (lines > 0 ? 5 : 4) : (lines > 0 ? 7 : 6);
  const std::int64_t count = std::min(kMaxScrollLines, std::abs(std::int64_t{lines}));
  for (std::int64_t i = 0; i < count; ++i) {
    XTestFakeButtonEvent(c_->get(), button, True, CurrentTime);
    XTestFakeButtonEvent(c_->get(), button, False, CurrentTime);
  }
  return sync("scroll");
}

InputStatus X11Input::type_text(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::unexpected("type text: the text is not valid UTF-8");
  for (std::size_t at = 0; at < text.size();) {
    const auto cp = util::decode_utf8(text, at);
    at += cp.length;
    const char32_t c = cp.value;
    const auto sym = character_keysym(c);
    if (!sym) continue;  // other control characters have no key
    auto stroke = resolve(*sym);
    if (!stroke) return std::unexpected(stroke.error());
    send_stroke(*stroke, true);
    send_stroke(*stroke, false);
  }
  return sync("type text");
}

InputStatus X11Input::press_key(const Key& key) {
  auto stroke = resolve_key(key);
  if (!stroke) return std::unexpected(stroke.error());
  send_stroke(*stroke, true);
  held_.push_back({key, *stroke});
  return sync("press key");
}

InputStatus X11Input::release_key(const Key& key) {
  auto held =
      std::find_if(held_.rbegin(), held_.rend(), [&](const Held& h) { return h.key == key; });
  if (held != held_.rend()) {
    send_stroke(held->stroke, false);
    held_.erase(std::next(held).base());
    return sync("release key");
  }
  auto stroke = resolve_key(key);
  if (!stroke) return std::unexpected(stroke.error());
  send_key(stroke->code, false);
  return sync("release key");
}

InputStatus X11Input::click_key(const Key& key) {
  auto stroke = resolve_key(key);
  if (!stroke) return std::unexpected(stroke.error());
  send_stroke(*stroke, true);
  send_stroke(*stroke, false);
  return sync("click key");
}

}  // namespace morva_runner::platform::x11
