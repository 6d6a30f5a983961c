#pragma once
// Compact JSON text written straight, without a tree (the writer lives beside the
// tree writer in json_out.cpp, so both write the same bytes).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_out.hpp"

namespace qzv::json_out {

// dump()'s text appended to `out`, for answers written piece by piece: any value,
// or a string alone. The style's layout fields apply inside the value only.
void append(std::string& out, const json& value, const Style& style);
void append_string(std::string& out, std::string_view text, const Style& style);

// Compact text written member by member, without a tree: the same bytes as
// compact() of the document built in the same order. For answers on hot paths,
// where building and freeing the tree costs more than writing its text. Commas
// are placed by the writer; every member is a key() followed by one value.
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);
  void str(std::string_view s);
  void integer(int64_t v);
  void number(double v);  // a float: "1.0" stays "1.0"; NaN and the infinities as compact() writes them
  void optional_number(const std::optional<double>& v);
  void boolean(bool v);
  void null();
  void tree(const json& v);  // a value that exists as a tree already
  // A value that exists as compact text already (written by a CompactWriter or
  // compact()), appended as it is.
  void raw(std::string_view text) {
    lead();
    out_ += text;
  }

 private:
  void lead() {
    if (comma_) out_ += ',';
    comma_ = true;
  }
  void open(char c) {
    lead();
    out_ += c;
    comma_ = false;
  }
  void close(char c) {
    out_ += c;
    comma_ = true;
  }
  std::string& out_;
  bool comma_ = false;
};

}  // namespace qzv::json_out
