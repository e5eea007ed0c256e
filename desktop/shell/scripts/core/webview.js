api.webview = (() => {
  const call = (label, cmd, args) =>
    invoke(`plugin:webview|${cmd}`, Object.assign({ label }, args || {}));
  class Webview {
    constructor(label, windowLabel) {
      this.label = label;
      this.windowLabel = windowLabel === undefined ? label : windowLabel;
    }
    position() { return call(this.label, 'webview_position'); }
    size() { return call(this.label, 'webview_size'); }
    internalToggleDevtools() { return call(this.label, 'internal_toggle_devtools'); }
    // Present for completeness; the permission set refuses them.
    setPosition(value) { return call(this.label, 'set_webview_position', { value }); }
    setSize(value) { return call(this.label, 'set_webview_size', { value }); }
    setZoom(value) { return call(this.label, 'set_webview_zoom', { value }); }
    setFocus() { return call(this.label, 'set_webview_focus'); }
    show() { return call(this.label, 'webview_show'); }
    hide() { return call(this.label, 'webview_hide'); }
    close() { return call(this.label, 'webview_close'); }
    print() { return call(this.label, 'print'); }
    async listen(event, handler) { return listen(event, handler); }
  }
  const getAllWebviews = async () =>
    (await invoke('plugin:webview|get_all_webviews')).map((v) => new Webview(v.label, v.windowLabel));
  return { Webview, getCurrentWebview: () => new Webview(undefined), getAllWebviews };
})();
