api.tray = (() => {
  const call = (cmd, args) => invoke(`plugin:tray|${cmd}`, args);
  const iconArg = (icon) => (api.image ? api.image.iconArg(icon) : icon);
  // Icon actions by icon id, run with the event for each click the shell reports.
  const watch = actionsFor('morva://tray-event', (payload) => payload);
  class TrayIcon {
    constructor(rid, id) { this.rid = rid; this.id = id; }
    static async new(opts) {
      const options = Object.assign({}, opts || {});
      const action = options.action;
      delete options.action;
      if ('icon' in options) options.icon = iconArg(options.icon);
      if (options.menu) options.menu = options.menu.ref;
      const [rid, id] = await call('new', { options });
      watch(id, action);
      return new TrayIcon(rid, id);
    }
    static async getById(id) {
      const rid = await call('get_by_id', { id });
      return rid === null ? null : new TrayIcon(rid, id);
    }
    static removeById(id) { return call('remove_by_id', { id }); }
    setIcon(icon) { return call('set_icon', { rid: this.rid, icon: iconArg(icon) }); }
    setMenu(menu) { return call('set_menu', { rid: this.rid, menu: menu ? menu.ref : null }); }
    setTooltip(tooltip) { return call('set_tooltip', { rid: this.rid, tooltip }); }
    setTitle(title) { return call('set_title', { rid: this.rid, title }); }
    setVisible(visible) { return call('set_visible', { rid: this.rid, visible }); }
    setTempDirPath(path) { return call('set_temp_dir_path', { rid: this.rid, path }); }
    setIconAsTemplate(asTemplate) { return call('set_icon_as_template', { rid: this.rid, asTemplate }); }
    setShowMenuOnLeftClick(onLeft) { return call('set_show_menu_on_left_click', { rid: this.rid, onLeft }); }
    close() { return invoke('plugin:resources|close', { rid: this.rid }); }
  }
  return { TrayIcon };
})();
