// Answers made once and given again while their sources stay the same: the
// status, and the history answers of one view of the history file. A kept
// answer holds its wire form for the plain request (a GET over HTTP/1.1
// with keep-alive), written once and shared by every such request, and its
// JSON body, from which any other request's answer is made. Internal to
// the web package.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "web/server.h"
#include "web/state_files.h"

namespace darv::web::detail {

// A whole answer as it goes on the wire (status line, headers, body),
// shared by every request that receives it.
using Wire = std::shared_ptr<const std::string>;
// What Quick answers: a response to send, or its wire form.
using Answer = std::variant<Response, Wire>;

// Its wire form for a plain request, and within it the body's JSON text
// (without the line end).
struct KeptAnswer {
  Wire wire;
  std::string_view json;
};

// An API answer with a JSON body, kept by no browser or proxy.
Response ApiJson(const Request& req, std::string json);
// The kept answer of a JSON text.
std::shared_ptr<const KeptAnswer> KeepJson(std::string json);
// The kept answer as this request gets it: its wire form for a plain
// request when wire_ok (the caller adds no header of its own), else made
// afresh from the kept body, so that it is the same answer as ever.
Answer Reply(const Request& req, const KeptAnswer& kept, bool wire_ok);

// The history answers made from one view of the history file, by the
// entries they cover and the type asked for. A new view drops the answers
// of the old one. Thread-safe.
class HistoryAnswers {
 public:
  std::shared_ptr<const KeptAnswer> Find(const std::shared_ptr<const HistoryView>& view,
                                         size_t count, const std::string& type);
  void Keep(const std::shared_ptr<const HistoryView>& view, size_t count, std::string type,
            std::shared_ptr<const KeptAnswer> answer);

 private:
  std::mutex mu_;  // guards view_ and kept_
  std::shared_ptr<const HistoryView> view_;
  std::map<std::pair<size_t, std::string>, std::shared_ptr<const KeptAnswer>> kept_;
};

}  // namespace darv::web::detail
