api.window = (() => {
  const call = (label, cmd, args) =>
    invoke(`plugin:window|${cmd}`, Object.assign({ label }, args || {}));
  // Every window command by its method name; the permission set decides
  // which of them run.
  const commands = {
    scaleFactor: 'scale_factor', innerPosition: 'inner_position', outerPosition: 'outer_position',
    innerSize: 'inner_size', outerSize: 'outer_size', isFullscreen: 'is_fullscreen',
    isMinimized: 'is_minimized', isMaximized: 'is_maximized', isFocused: 'is_focused',
    isDecorated: 'is_decorated', isResizable: 'is_resizable', isMaximizable: 'is_maximizable',
    isMinimizable: 'is_minimizable', isClosable: 'is_closable', isVisible: 'is_visible',
    isEnabled: 'is_enabled', title: 'title', theme: 'theme', isAlwaysOnTop: 'is_always_on_top',
    currentMonitor: 'current_monitor', cursorPosition: 'cursor_position',
    internalToggleMaximize: 'internal_toggle_maximize', startDragging: 'start_dragging',
    toggleMaximize: 'toggle_maximize', maximize: 'maximize', unmaximize: 'unmaximize',
    minimize: 'minimize', unminimize: 'unminimize', show: 'show', hide: 'hide', close: 'close',
    destroy: 'destroy', center: 'center', setFocus: 'set_focus',
  };
  const setters = {
    setTitle: ['set_title', 'value'], setSize: ['set_size', 'value'],
    setMinSize: ['set_min_size', 'value'], setMaxSize: ['set_max_size', 'value'],
    setPosition: ['set_position', 'value'], setResizable: ['set_resizable', 'value'],
    setFullscreen: ['set_fullscreen', 'value'], setAlwaysOnTop: ['set_always_on_top', 'value'],
    setDecorations: ['set_decorations', 'value'], setTheme: ['set_theme', 'value'],
  };
  class Window {
    constructor(label) { this.label = label; }
    async listen(event, handler) { return listen(event, handler); }
    async onResized(handler) {
      return listen('morva://resize', (e) => handler(Object.assign({}, e, { payload: e.payload })));
    }
  }
  for (const [method, cmd] of Object.entries(commands))
    Window.prototype[method] = function () { return call(this.label, cmd); };
  for (const [method, [cmd, key]] of Object.entries(setters))
    Window.prototype[method] = function (value) { return call(this.label, cmd, { [key]: value }); };

  // The label is left out for the calling window: the shell knows it.
  const getCurrentWindow = () => new Window(undefined);
  const getAllWindows = async () =>
    (await invoke('plugin:window|get_all_windows')).map((label) => new Window(label));

  // The title-bar drag region: a primary press that moves drags the window,
  // a double press toggles maximisation. Controls inside the region keep
  // their clicks. The drag starts on the first move so that the window
  // manager takes over while the button is still down.
  let armed = false;
  document.addEventListener('mousedown', (e) => {
    armed = false;
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest('[data-morva-drag-region]');
    if (!region) return;
    const control = e.target.closest('a, button, input, select, textarea, [contenteditable]');
    if (control && control !== region && region.contains(control)) return;
    e.preventDefault();
    if (e.detail === 2) run('internal_toggle_maximize');
    else armed = true;
  });
  document.addEventListener('mousemove', (e) => {
    if (!armed) return;
    armed = false;
    if (e.buttons & 1) run('start_dragging');
  });
  document.addEventListener('mouseup', () => { armed = false; });
  function run(cmd) {
    invoke(`plugin:window|${cmd}`).catch((err) => console.warn(`[window] ${cmd} failed:`, err));
  }

  return {
    Window,
    getCurrentWindow,
    getAllWindows,
    primaryMonitor: () => invoke('plugin:window|primary_monitor'),
    availableMonitors: () => invoke('plugin:window|available_monitors'),
    monitorFromPoint: (x, y) => invoke('plugin:window|monitor_from_point', { x, y }),
    cursorPosition: () => invoke('plugin:window|cursor_position'),
  };
})();
