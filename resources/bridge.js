// The command bridge of the window "main", injected at document start into the top frame only.
// The page calls window.__KIV__.invoke(name, {"input": ...}) and gets one JSON value, or a
// rejection with one error string. Every call carries this launch's token, which no frame or
// other page can read.
(() => {
  if (window.top !== window || window.__KIV__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.kiv;
  if (!channel) return;
  const token = __KIV_BRIDGE_TOKEN__;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();

  function base64(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function invoke(name, payload) {
    let message;
    if (payload instanceof ArrayBuffer || ArrayBuffer.isView(payload)) {
      const bytes = payload instanceof ArrayBuffer
        ? new Uint8Array(payload)
        : new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
      message = { token, name: String(name), bytes: base64(bytes) };
    } else {
      message = { token, name: String(name), payload: payload === undefined ? {} : payload };
    }
    let text;
    try {
      text = JSON.stringify(message);
    } catch (error) {
      return Promise.reject(String(error));
    }
    return post(text).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  function listen(event, callback) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(callback);
    return () => listeners.get(event).delete(callback);
  }

  function deliver(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const callback of [...set]) {
      try {
        callback({ event, payload });
      } catch (_) {}
    }
  }

  Object.defineProperty(window, "__KIV__", {
    value: Object.freeze({ invoke, listen, deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
