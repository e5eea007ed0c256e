api.image = (() => {
  const bytesOf = (data) =>
    Array.from(data instanceof ArrayBuffer ? new Uint8Array(data)
      : ArrayBuffer.isView(data) ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength)
      : data);
  class Image {
    constructor(rid) { this.rid = rid; }
    static async new(rgba, width, height) {
      return new Image(await invoke('plugin:image|new', { rgba: bytesOf(rgba), width, height }));
    }
    static async fromBytes(bytes) {
      return new Image(await invoke('plugin:image|from_bytes', { bytes: bytesOf(bytes) }));
    }
    static async fromPath(path) {
      return new Image(await invoke('plugin:image|from_path', { path }));
    }
    async rgba() { return new Uint8Array(await invoke('plugin:image|rgba', { rid: this.rid })); }
    size() { return invoke('plugin:image|size', { rid: this.rid }); }
    close() { return invoke('plugin:resources|close', { rid: this.rid }); }
  }
  // An icon argument: an Image, encoded bytes, or {rgba, width, height}.
  const iconArg = (icon) => {
    if (icon === undefined || icon === null) return null;
    if (icon instanceof Image) return icon.rid;
    if (typeof icon === 'number') return icon;
    if (icon.rgba) return { rgba: bytesOf(icon.rgba), width: icon.width, height: icon.height };
    return bytesOf(icon);
  };
  return { Image, iconArg };
})();
