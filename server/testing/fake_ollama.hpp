#pragma once
// A fake local model server on a loopback ephemeral port, speaking the few routes
// of its HTTP API that the station uses: POST /api/chat, POST /api/show and
// GET /api/tags. Every request is recorded; each route's answer is scriptable.
// One request per connection (answers carry "Connection: close").
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json_out.hpp"

namespace qzv::testing {

class FakeOllama {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string raw_body;
    json body;  // the parsed body, discarded when it is no JSON
  };
  struct Reply {
    int status = 200;
    std::string reason;  // empty: the usual phrase of the status
    std::string body;
    std::string content_type = "application/json; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // waited before the answer is sent
  };
  using Handler = std::function<Reply(const Request&)>;

  FakeOllama();
  ~FakeOllama();
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const;  // http://127.0.0.1:<port>

  // Route answers. Defaults: /api/chat answers chat_answer("bias: long"),
  // /api/show answers the capabilities set for the model (404 for another
  // model), /api/tags lists the models set.
  void on_chat(Handler h);
  void on_show(Handler h);
  void on_tags(Handler h);
  void set_capabilities(const std::string& model, std::vector<std::string> caps);
  void set_models(std::vector<std::string> names);
  // Answers 400 to every chat request that carries `format` (as servers that
  // do not know structured output do), whatever the chat handler says.
  void reject_format(bool on);

  std::vector<Request> requests() const;
  // Chat calls received and not yet answered, now and at most at once so far.
  int chats_open() const;
  int max_chats_open() const;
  std::vector<Request> requests(const std::string& path) const;

  // Reply builders.
  static Reply json_reply(int status, const json& body);
  static Reply chat_answer(const std::string& content, std::optional<int64_t> prompt_eval_count = std::nullopt,
                           std::optional<int64_t> eval_count = std::nullopt);
  static Reply error_reply(int status, const std::string& error);

 private:
  void accept_loop();
  void serve(int fd);
  bool stopping() const;
  Reply dispatch(const Request& r);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool reject_format_ = false;
  int chats_open_ = 0;
  int max_chats_open_ = 0;
  Handler chat_, show_, tags_;
  std::map<std::string, std::vector<std::string>> caps_;
  std::vector<std::string> models_;
  std::vector<Request> requests_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace qzv::testing
