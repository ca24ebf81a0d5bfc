#include "page_script.hpp"

#include <fmt/format.h>

#include "qv_shell/plugins.hpp"

namespace qv_shell::detail {

std::string json_for_script(std::string_view json) {
  // Valid JSON holds these bytes only inside strings, where an escape means the same.
  static constexpr std::string_view kLineSep = "\xE2\x80\xA8";
  static constexpr std::string_view kParaSep = "\xE2\x80\xA9";
  std::string out;
  out.reserve(json.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = json.find("\xE2\x80", pos);
    if (hit == std::string_view::npos || hit + 3 > json.size()) {
      out.append(json.substr(pos));
      return out;
    }
    out.append(json.substr(pos, hit - pos));
    const std::string_view seq = json.substr(hit, 3);
    if (seq == kLineSep) {
      out.append("\\u2028");
    } else if (seq == kParaSep) {
      out.append("\\u2029");
    } else {
      out.append(seq);
    }
    pos = hit + 3;
  }
}

std::string callback_script(std::uint32_t id, std::string_view json) {
  return fmt::format("window[\"_{}\"]?.({})", id, json_for_script(json));
}

std::string channel_message_script(std::uint32_t id, std::uint32_t index, std::string_view json) {
  return fmt::format("window[\"_{}\"]?.({{\"index\":{},\"message\":{}}})", id, index,
                     json_for_script(json));
}

std::string channel_fetch_script(std::uint32_t id, std::uint32_t index) {
  return fmt::format("window[\"_{}\"]?.({{\"index\":{},\"fetch\":true}})", id, index);
}

std::string_view drag_region_script() {
  // Posts straight to the message handler with one-shot callbacks, so it works whether or not
  // the global interface is installed, and leaves no callbacks behind.
  return R"js((function () {
  "use strict";
  if (window.__qvDragRegion) return;
  Object.defineProperty(window, "__qvDragRegion", { value: true });
  function post(cmd) {
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv;
    if (!handler) return;
    const ids = new Uint32Array(2);
    crypto.getRandomValues(ids);
    const done = () => { delete window["_" + ids[0]]; delete window["_" + ids[1]]; };
    window["_" + ids[0]] = done;
    window["_" + ids[1]] = done;
    handler.postMessage(JSON.stringify({ cmd: cmd, callback: ids[0], error: ids[1], payload: {} }));
  }
  document.addEventListener("mousedown", function (e) {
    const target = e.target;
    if (e.button !== 0 || !(target instanceof Element)) return;
    const mark = target.getAttribute("data-qv-drag-region");
    if (mark === null || mark === "false") return;
    e.preventDefault();
    post(e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging");
  });
})();
)js";
}

}  // namespace qv_shell::detail

namespace qv_shell {

std::string_view core_page_script() {
  return R"js((function () {
  "use strict";
  const qv = window.__QV__ || {};
  if (qv.core) return;
  function transformCallback(callback, once) {
    const ids = new Uint32Array(1);
    let id;
    do {
      crypto.getRandomValues(ids);
      id = ids[0];
    } while (window["_" + id] !== undefined);
    window["_" + id] = function (value) {
      if (once) delete window["_" + id];
      if (callback) callback(value);
    };
    return id;
  }
  // Reply callbacks are kept in a pool and reused once their call has settled: adding and
  // deleting a global for every call is what would cost most.
  const pending = new Map();
  const free = [];
  function slot() {
    let id = free.pop();
    if (id !== undefined) return id;
    const ids = new Uint32Array(1);
    do {
      crypto.getRandomValues(ids);
      id = ids[0];
    } while (window["_" + id] !== undefined);
    const own = id;
    window["_" + own] = function (value) {
      const settle = pending.get(own);
      if (settle) settle(value);
    };
    return own;
  }
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv;
      if (!handler) {
        reject("the application shell is not available");
        return;
      }
      const ok = slot();
      const err = slot();
      const done = function () {
        pending.delete(ok);
        pending.delete(err);
        free.push(ok, err);
      };
      pending.set(ok, function (value) { done(); resolve(value); });
      pending.set(err, function (error) { done(); reject(error); });
      handler.postMessage(JSON.stringify({ cmd: cmd, callback: ok, error: err, payload: args === undefined ? {} : args }));
    });
  }
  class Channel {
    constructor() {
      this.onmessage = function () {};
      this.next = 0;
      this.pending = new Map();
      this.id = transformCallback((delivery) => this.receive(delivery), false);
    }
    receive(delivery) {
      if (!delivery || typeof delivery.index !== "number") return;
      const index = delivery.index;
      if (delivery.fetch === true) {
        invoke("plugin:__channel__|fetch", { channel: this.id, index: index }).then(
          (message) => this.arrive(index, { message: message }),
          () => this.arrive(index, { skip: true }));
        return;
      }
      this.arrive(index, { message: delivery.message });
    }
    arrive(index, entry) {
      if (index < this.next) return;
      this.pending.set(index, entry);
      for (let e = this.pending.get(this.next); e !== undefined; e = this.pending.get(this.next)) {
        this.pending.delete(this.next);
        this.next += 1;
        if (!e.skip) this.onmessage(e.message);
      }
    }
    toJSON() {
      return "__qv_channel__:" + this.id;
    }
  }
  qv.core = Object.freeze({ invoke: invoke, transformCallback: transformCallback, Channel: Channel });
  window.__QV__ = qv;
})();
)js";
}

std::string_view process_page_script() {
  return R"js((function () {
  "use strict";
  const qv = window.__QV__;
  if (!qv || !qv.core || qv.process) return;
  qv.process = Object.freeze({
    exit: function (code) { return qv.core.invoke("plugin:process|exit", { code: code === undefined ? 0 : code }); },
    relaunch: function () { return qv.core.invoke("plugin:process|restart", {}); },
  });
})();
)js";
}

}  // namespace qv_shell
