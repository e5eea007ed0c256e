api.webviewWindow = (() => {
  // A window and its one web view under the same label; the window and web
  // view members are looked up when used, whatever order they were added in.
  class WebviewWindow {
    constructor(label) {
      this.label = label;
      this.window = new api.window.Window(label);
      this.webview = new api.webview.Webview(label);
    }
    static async getByLabel(label) {
      const labels = await invoke('plugin:window|get_all_windows');
      return labels.includes(label) ? new WebviewWindow(label) : null;
    }
  }
  const getCurrentWebviewWindow = () => new WebviewWindow(undefined);
  const getAllWebviewWindows = async () =>
    (await invoke('plugin:window|get_all_windows')).map((label) => new WebviewWindow(label));
  return { WebviewWindow, getCurrentWebviewWindow, getAllWebviewWindows };
})();
