#pragma once
// An in-memory websocket for the stream's tests and fuzz target: the test pushes
// the window's messages and reads what the server sent. `hold` keeps sends
// pending until released (a slow window).
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "http/http_server.hpp"
#include "platform/json_out.hpp"

namespace qzv::testing {

class FakeWs : public http::WebSocket {
 public:
  FakeWs(boost::asio::io_context& ioc, http::Request req) : req_(std::move(req)), wake_(ioc), release_(ioc) {}

  const http::Request& request() const override { return req_; }
  app::Task<bool> accept() override {
    accepted_ = true;
    open_ = true;
    co_return true;
  }
  app::Task<std::optional<http::WsMessage>> receive() override {
    while (open_ && incoming_.empty()) {
      wake_.expires_after(std::chrono::hours(1));
      boost::system::error_code ec;
      co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    if (incoming_.empty()) co_return std::nullopt;
    http::WsMessage m{incoming_.front()};
    incoming_.pop_front();
    co_return m;
  }
  app::Task<bool> send_text(std::string text) override {
    while (hold && open_) {
      release_.expires_after(std::chrono::hours(1));
      boost::system::error_code ec;
      co_await release_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    if (!open_) co_return false;
    sent.push_back(text);
    co_return true;
  }
  app::Task<bool> send_shared(std::shared_ptr<const std::string> text) override {
    shared_seen.push_back(text.get());
    co_return co_await send_text(*text);
  }
  app::Task<void> close(uint16_t code, std::string) override {
    close_code = code;
    open_ = false;
    wake_.cancel();
    co_return;
  }
  bool accepted() const override { return accepted_; }
  bool is_open() const override { return open_; }
  std::optional<uint16_t> peer_close_code() const override { return std::nullopt; }

  void push(std::string text) {
    incoming_.push_back(std::move(text));
    wake_.cancel();
  }
  void hang_up() {
    open_ = false;
    wake_.cancel();
    release_.cancel();
  }
  void release() {
    hold = false;
    release_.cancel();
  }
  std::vector<json> messages(std::string_view type) const {
    std::vector<json> out;
    for (const auto& t : sent) {
      json j = json::parse(t);
      if (j.value("type", "") == type) out.push_back(j);
    }
    return out;
  }

  bool hold = false;
  std::vector<std::string> sent;
  std::vector<const std::string*> shared_seen;
  std::optional<uint16_t> close_code;

 private:
  http::Request req_;
  boost::asio::steady_timer wake_, release_;
  std::deque<std::string> incoming_;
  bool accepted_ = false;
  bool open_ = false;
};

}  // namespace qzv::testing
