#pragma once

// The command line of a new process from its program and arguments, quoted so that the program's
// CommandLineToArgvW (and the C runtime's own parsing, which follows the same rules) gives the
// arguments back exactly.

#include <string>
#include <vector>

#include "base/windows/wide.hpp"

namespace quillmere::base {

// One argument: as it stands when it holds no blank and no quote (and is not empty); otherwise
// in quotes, where backslashes are doubled before a quote and at the end, and a quote is escaped.
inline std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(2 * backslashes + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, L'\\');
  out.push_back(L'"');
  return out;
}

// The program's path is read up to the next quote, without escapes: it is always quoted, and a
// path cannot hold a quote.
inline std::wstring CommandLine(const std::wstring& program, const std::vector<std::wstring>& args) {
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& arg : args) line += L" " + QuoteArgument(arg);
  return line;
}

// The same from UTF-8 arguments.
inline std::wstring CommandLine(const std::wstring& program, const std::vector<std::string>& args) {
  std::vector<std::wstring> wide;
  wide.reserve(args.size());
  for (const auto& arg : args) wide.push_back(Wide(arg));
  return CommandLine(program, wide);
}

}  // namespace quillmere::base
