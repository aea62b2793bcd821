#include "server/start_options.h"

#include "common/text.h"

namespace tessel::server {

KeywordOptions parse_kwargs(std::string_view text) {
  KeywordOptions options;
  for (const std::string& item : split(text, ';')) {
    const std::vector<std::string> pieces = split(item, '=');
    std::string key = strip(pieces[0]);
    if (key.empty()) continue;
    std::string value = pieces.size() > 1 ? strip(pieces[1]) : std::string();
    auto existing = options.begin();
    while (existing != options.end() && existing->first != key) ++existing;
    if (existing != options.end()) {
      existing->second = std::move(value);
    } else {
      options.emplace_back(std::move(key), std::move(value));
    }
  }
  return options;
}

ModuleName normalise_module(std::string_view value) {
  const auto is_separator = [](char c) { return c == '\\' || c == '/'; };
  // A drive prefix ("C:") belongs to the directory part even when no separator follows it.
  const std::size_t drive = value.size() >= 2 && value[1] == ':' ? 2 : 0;
  std::size_t tail_start = value.size();
  while (tail_start > drive && !is_separator(value[tail_start - 1])) --tail_start;
  // The directory part loses the separators that end it, unless it consists of nothing else
  // (a root such as "/" or "C:\").
  std::size_t head_end = tail_start;
  while (head_end > drive && is_separator(value[head_end - 1])) --head_end;
  if (head_end == drive) head_end = tail_start;
  std::string_view tail = value.substr(tail_start);
  if (tail.size() >= 3 && tail.substr(tail.size() - 3) == ".py") tail.remove_suffix(3);
  return {std::string(value.substr(0, head_end)), std::string(tail)};
}

}  // namespace tessel::server
