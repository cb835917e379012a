#pragma once

// The chat prompt for a model that translates one piece of text, optionally with what the writer
// wrote just before it as context, and the clean-up that turns the model's reply into the bare
// translation: tags, code fences, a one-field JSON object or a wrapping tag that models tend to
// add, and a translated copy of the context.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "translate/client.hpp"

namespace quillmere::translate {

// The names of the tags around the context and the text in the user message: "context" and
// "text", or "context_n" and "text_n" for the first n from 2 on whose tags do not occur (in any
// letter case) in the context or the text.
struct TagNames {
  std::string context;
  std::string text;
  friend bool operator==(const TagNames&, const TagNames&) = default;
};
TagNames tagNames(std::string_view text, std::string_view before);

// One chat message.
struct Message {
  std::string role;
  std::string content;
  friend bool operator==(const Message&, const Message&) = default;
};

// The system message (instructions, languages and the glossary terms that occur) and the user
// message (the text, inside tags together with the context when there is context).
std::array<Message, 2> messages(const std::string& text, const std::string& before,
                                const Client& client);

// The reply without the tags of the text, which a model may repeat when it was given context.
std::string untag(std::string_view reply, std::string_view text, std::string_view before);

// The reply without a code fence, a JSON object holding the translation or a wrapping
// <translation>, <output> or <result> tag, unless the text itself looks like one of these.
std::string unwrap(std::string_view reply, std::string_view text, std::string_view before);

// The trimmed body of a reply that is a fenced code block, with an optional one-word info string.
std::optional<std::string> fenced(std::string_view reply);

// The translation held by a reply that is a JSON object (or looks like an object of one member),
// trimmed; nothing when it holds none or only blank text.
std::optional<std::string> field(std::string_view reply);

// The lines of a text; "\r\n" and "\r" count as line breaks.
std::vector<std::string> lines(std::string_view text);

// The number of lines that are not blank.
std::size_t filled(std::string_view text);

// The translation without its first lines when the model translated the context too: when the
// translation has as many non-blank lines as the context and the text together (and more than the
// text), those of the context are dropped.
std::string dropContext(std::string_view translation, std::string_view text,
                        std::string_view before);

}  // namespace quillmere::translate
