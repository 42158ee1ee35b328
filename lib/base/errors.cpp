#include "base/errors.h"

namespace orvale::cli {

Error::Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}

Error Error::wrap(std::string_view prefix, Error cause) {
  Error e(std::string(prefix) + cause.text());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::error_code Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_) return e->code_;
  }
  return {};
}

bool Error::is(std::errc condition) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_ && e->code_ == std::make_error_condition(condition)) return true;
  }
  return false;
}

}  // namespace orvale::cli
