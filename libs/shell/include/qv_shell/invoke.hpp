// One call from a page to the native side: the command name, its JSON arguments, who called,
// and the one reply that answers it.
//
// Page transport (the shell's side lives in src/; the page's in ui/src/bridge.ts):
//   page → native  webkit.messageHandlers.qv.postMessage(JSON.stringify(
//                    {cmd, callback, error, payload}))
//   native → page  window["_<callback>"](<JSON value>)  or  window["_<error>"](<JSON string>)
// Replies are JSON text written natively, so record keys keep their declared order.
//
// Thread-safety: an Invocation is owned by one thread at a time; its Reply may be moved to and
// answered from any thread (the answer is handed to the main loop).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qv_shell {

// Where the calling page came from. A page is local when the shell served it itself (its own
// scheme); any other address, including a page the web view navigated to, is remote.
struct Origin {
  enum class Kind { kLocal, kRemote };
  Kind kind = Kind::kLocal;
  std::string url;  // the web view's address at the time of the call

  static Origin local(std::string url = {}) { return {Kind::kLocal, std::move(url)}; }
  static Origin remote(std::string url) { return {Kind::kRemote, std::move(url)}; }
  bool is_local() const { return kind == Kind::kLocal; }
};

// The answer of one call. Answered at most once: later answers are ignored. A Reply destroyed
// without an answer rejects with "command ended without a reply", so a page's promise never
// hangs. Movable, not copyable.
class Reply {
 public:
  // Receives the answer: ok and a JSON value, or !ok and a JSON string holding the error text.
  // Called once, on the thread that answers.
  using Sink = std::function<void(bool ok, std::string json)>;

  explicit Reply(Sink sink);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // Resolves with `json_value`, a complete JSON text (e.g. "null", "\"idle\"", "{...}").
  void resolve(std::string json_value);
  void resolve_null() { resolve("null"); }
  // Rejects with `error_text`, sent to the page as a JSON string, unchanged.
  void reject(std::string_view error_text);
  bool answered() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct Invocation {
  std::string command;  // the full name: "list_sessions", "plugin:app|version", ...
  nlohmann::json args = nlohmann::json::object();  // always a JSON object
  std::string window_label;                        // the calling web view's window ("main")
  std::string webview_label;                       // the calling web view
  Origin origin;
  Reply reply;
};

}  // namespace qv_shell
