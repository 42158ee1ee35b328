// The error value shared by every operation of both programs.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace orvale::cli {

// An error carries its full text, optionally the error it wraps, and optionally an OS condition.
// Wrapping keeps the cause inspectable: condition() looks through any number of wraps, so a
// "file does not exist" stays testable after "读取配置文件失败: " has been put in front of it.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, std::error_code code = {});

  // A new error whose text is prefix + cause.text() and whose cause is `cause`.
  static Error wrap(std::string_view prefix, Error cause);

  const std::string& text() const { return text_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The first OS condition found on this error or any error it wraps; empty when there is none.
  std::error_code code() const;
  // True when this error or one it wraps carries `condition`.
  bool is(std::errc condition) const;

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::error_code code_;
};

// The result of an operation that gives nothing back but may fail.
using Status = std::expected<void, Error>;

// Shorthand for returning a failure: `return fail("text");`.
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace orvale::cli
