#include "text/conceal.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace tessaril::text {
namespace {

// '"' and '\' as a JSON string writes them; `slash`: '/' as "\/" too.
std::string escaped(std::string_view secret, bool slash) {
  std::string out;
  out.reserve(secret.size() + 8);
  for (const char c : secret) {
    if (c == '"' || c == '\\' || (slash && c == '/')) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void replaceAll(std::string& text, std::string_view form) {
  if (form.empty() || text.size() < form.size()) return;
  // Skips ahead by up to the form's length: a multi-MB answer is searched
  // at a fraction of a byte's cost per byte.
  const std::boyer_moore_horspool_searcher searcher(form.begin(), form.end());
  auto at = std::search(text.begin(), text.end(), searcher);
  if (at == text.end()) return;
  std::string out;
  out.reserve(text.size());
  auto from = text.begin();
  while (at != text.end()) {
    out.append(from, at).append(kConcealed);
    from = at + static_cast<std::ptrdiff_t>(form.size());
    at = std::search(from, text.end(), searcher);
  }
  out.append(from, text.end());
  text.swap(out);
}

}  // namespace

void conceal(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  std::vector<std::string> forms = {std::string(secret), escaped(secret, false),
                                    escaped(secret, true)};
  // The longest first, so that a shorter form found inside a longer one
  // does not leave the rest of it behind.
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) {
              return a.size() > b.size();
            });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  for (const std::string& form : forms) replaceAll(text, form);
}

void concealInJson(std::string& text, std::string_view secret) {
  if (secret.size() < 8) return;
  replaceAll(text, escaped(secret, false));
}

}  // namespace tessaril::text
