api.menu = (() => {
  const call = (cmd, args) => invoke(`plugin:menu|${cmd}`, args);
  // Item actions by item id, run with the id when the shell reports an activation.
  const watch = actionsFor('morva://menu-event', (payload) => payload.id);
  const iconArg = (icon) => (api.image ? api.image.iconArg(icon) : icon);

  class MenuItemBase {
    constructor(rid, id, kind) { this.rid = rid; this.id = id; this.kind = kind; }
    get ref() { return [this.rid, this.kind]; }
    close() { return invoke('plugin:resources|close', { rid: this.rid }); }
  }
  const make = async (Class, kind, opts) => {
    const options = Object.assign({}, opts || {});
    const action = options.action;
    delete options.action;
    if ('icon' in options) options.icon = iconArg(options.icon);
    if (Array.isArray(options.items)) options.items = options.items.map((i) => i.ref);
    const [rid, id] = await call('new', { kind, options });
    watch(id, action);
    return new Class(rid, id, kind);
  };
  const withText = (Base) => class extends Base {
    text() { return call('text', { rid: this.rid, kind: this.kind }); }
    setText(text) { return call('set_text', { rid: this.rid, kind: this.kind, text }); }
  };
  const withEnabled = (Base) => class extends Base {
    isEnabled() { return call('is_enabled', { rid: this.rid, kind: this.kind }); }
    setEnabled(enabled) { return call('set_enabled', { rid: this.rid, kind: this.kind, enabled }); }
  };
  const withAccelerator = (Base) => class extends Base {
    setAccelerator(accelerator) {
      return call('set_accelerator', { rid: this.rid, kind: this.kind, accelerator });
    }
  };
  const withItems = (Base) => class extends Base {
    append(items) { return call('append', { rid: this.rid, kind: this.kind, items: [].concat(items).map((i) => i.ref) }); }
    prepend(items) { return call('prepend', { rid: this.rid, kind: this.kind, items: [].concat(items).map((i) => i.ref) }); }
    insert(items, position) {
      return call('insert', { rid: this.rid, kind: this.kind, items: [].concat(items).map((i) => i.ref), position });
    }
    remove(item) { return call('remove', { rid: this.rid, kind: this.kind, item: item.ref }); }
    async removeAt(position) {
      return itemOf(await call('remove_at', { rid: this.rid, kind: this.kind, position }));
    }
    async items() { return (await call('items', { rid: this.rid, kind: this.kind })).map(itemOf); }
    async get(id) { return itemOf(await call('get', { rid: this.rid, kind: this.kind, id })); }
    popup(at, window) {
      return call('popup', { rid: this.rid, kind: this.kind, at: at || null, window: window && window.label });
    }
    setAsWindowMenu(window) {
      return call('set_as_window_menu', { rid: this.rid, kind: this.kind, window: window && window.label });
    }
    setAsAppMenu() { return call('set_as_app_menu', { rid: this.rid, kind: this.kind }); }
    setAsHelpMenuForNSApp() { return call('set_as_help_menu_for_nsapp', { rid: this.rid, kind: this.kind }); }
    setAsWindowsMenuForNSApp() { return call('set_as_windows_menu_for_nsapp', { rid: this.rid, kind: this.kind }); }
  };

  class Menu extends withItems(MenuItemBase) {
    static new(opts) { return make(Menu, 'Menu', opts); }
    static async default() {
      const [rid, id] = await call('create_default');
      return new Menu(rid, id, 'Menu');
    }
  }
  class Submenu extends withItems(withEnabled(withText(MenuItemBase))) {
    static new(opts) { return make(Submenu, 'Submenu', opts); }
  }
  class MenuItem extends withAccelerator(withEnabled(withText(MenuItemBase))) {
    static new(opts) { return make(MenuItem, 'MenuItem', opts); }
  }
  class CheckMenuItem extends MenuItem {
    static new(opts) { return make(CheckMenuItem, 'Check', opts); }
    isChecked() { return call('is_checked', { rid: this.rid, kind: this.kind }); }
    setChecked(checked) { return call('set_checked', { rid: this.rid, kind: this.kind, checked }); }
  }
  class IconMenuItem extends MenuItem {
    static new(opts) { return make(IconMenuItem, 'Icon', opts); }
    setIcon(icon) { return call('set_icon', { rid: this.rid, kind: this.kind, icon: iconArg(icon) }); }
  }
  class PredefinedMenuItem extends withText(MenuItemBase) {
    static new(opts) { return make(PredefinedMenuItem, 'Predefined', opts); }
  }
  const classes = { Menu, Submenu, MenuItem, Check: CheckMenuItem, Icon: IconMenuItem, Predefined: PredefinedMenuItem };
  function itemOf(d) {
    if (!d) return null;
    const [rid, id, kind] = d;
    return new (classes[kind] || MenuItem)(rid, id, kind);
  }
  return { Menu, Submenu, MenuItem, CheckMenuItem, IconMenuItem, PredefinedMenuItem };
})();
