// The receipt of a request, "installer-jobs/<token>.json": what the account
// reads to learn how its request ended.

#include <map>

#include "bootstrap/program_installation/program_installation.hpp"

namespace bootstrap::program_installation {

namespace json = foundation::json;
using json::Value;

Status ReceiptWriter::write(std::string_view state, std::vector<Value::Member> members) {
  // Every receipt has the same five members; all members are sorted by name,
  // as in the receipts the shared owner kinds write into the same folder.
  std::map<std::string, Value> sorted;
  for (auto& [name, value] : members) sorted.insert_or_assign(name, std::move(value));
  sorted.insert_or_assign("schema", Value::integer(1));
  sorted.insert_or_assign("project", Value::string("vuro"));
  sorted.insert_or_assign("token", Value::string(token_));
  sorted.insert_or_assign("state", Value::string(std::string(state)));
  sorted.insert_or_assign("requestSHA256", Value::string(requestSHA256_));
  std::vector<Value::Member> ordered(std::make_move_iterator(sorted.begin()), std::make_move_iterator(sorted.end()));
  const std::string bytes = json::encode(Value::object(std::move(ordered))) + "\n";
  if (auto written = jobs_.writeAtomically(token_ + ".json", bytes, 0644); !written) return written;
  if (state == "Error") errorWritten_ = true;
  return {};
}

Status ReceiptWriter::writeError(std::string_view code) {
  return write("Error", {{"code", Value::string(std::string(code))}});
}

}  // namespace bootstrap::program_installation
