// Fuzzes the ".env" parser with whole files. Any bytes either give variables or fail with
// one of its four texts; keys are never empty, never hold a separator or a line feed, and
// carry no surrounding blanks; no value and no file's variables together pass their limits;
// a file reads the same with LF and with CRLF line endings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "platform/dotenv/dotenv.h"

namespace {

using fuzz::require;

std::string withCrlf(std::string_view content) {
  std::string out;
  out.reserve(content.size() * 2);
  for (char c : content) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

void checkVariables(const platform::dotenv::Variables& variables) {
  std::size_t total = 0;
  for (const auto& [key, value] : variables) {
    total += platform::dotenv::childSpace(key, value);
    require(!key.empty(), "a key is empty");
    require(key.find_first_of("=:\n") == std::string::npos,
            "a key holds a separator or a line feed");
    require(key.front() != ' ' && key.front() != '\t' && key.back() != ' ' && key.back() != '\t',
            "a key keeps surrounding blanks");
    require(platform::dotenv::childSpace(key, value) - sizeof(char*) <=
                platform::dotenv::kMaxVariableLength,
            "a variable is over the limit");
  }
  require(total <= platform::dotenv::kDefaultRoom, "the variables are over the limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  auto parsed = platform::dotenv::parse(content);
  if (parsed.ok()) {
    checkVariables(*parsed);
  } else {
    const std::string& text = parsed.error().message();
    require(text == "Can't separate key from value" || text == "line too long" ||
                text == "value too long" || text == "variables too long",
            "an unexpected error text");
  }
  if (content.find('\r') == std::string_view::npos) {
    auto crlf = platform::dotenv::parse(withCrlf(content));
    require(crlf.ok() == parsed.ok(), "CRLF line endings change whether the file parses");
    if (parsed.ok()) require(*crlf == *parsed, "CRLF line endings change the variables");
  }
  return 0;
}
