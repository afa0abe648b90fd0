/*
 * Joins tagged tokens into entities in one pass. An aggregator keeps the prefix byte of the
 * previous label and the entities built so far. Each token either extends the last entity or opens
 * a new one with its label stripped. AggregateSimple then drops entities with no type.
 */
#include "draventa/pkg/tasks/tokenclassification/tokenclassification.h"

namespace draventa::tasks::tokenclassification {

Interface::~Interface() = default;

namespace {

// The first byte of a label of at least three bytes, else 0.
char Prefix(const std::string& label) { return label.size() >= 3 ? label[0] : '\0'; }

// "B-PER" becomes "PER" and "O" becomes "". A label without '-' as its second byte, such as "PER",
// is kept as is.
std::string StripLabel(const std::string& label) {
  if (label == "O") return "";
  if (label.size() >= 3 && label[1] == '-') return label.substr(2);
  return label;
}

class aggregator {
 public:
  void add(const Token& token) {
    // The previous prefix is updated even when the token was merged, so "B-X", "I-X", "I-X" all
    // fall into one entity.
    const char prefix = Prefix(token.Label);
    if ((lastPrefix == 'B' || lastPrefix == 'I') &&
        (prefix == 'E' || prefix == 'I' || prefix == 'L') && !entities.empty()) {
      aggregate(token);
    } else {
      Token entity = token;
      entity.Label = StripLabel(token.Label);
      entities.push_back(std::move(entity));
    }
    lastPrefix = prefix;
  }

  void aggregate(const Token& token) {
    Token& last = entities.back();
    last.End = token.End;
    last.Text += ' ';
    last.Text += token.Text;
  }

  char lastPrefix = '\0';
  std::vector<Token> entities;
};

}  // namespace

std::vector<Token> AggregateSimple(std::span<const Token> tokens) {
  aggregator a;
  for (const Token& t : tokens) a.add(t);
  std::vector<Token> out;
  out.reserve(a.entities.size());
  for (Token& e : a.entities) {
    // This drops entities from "O" tokens (now "") and any labelled "0".
    if (e.Label.empty() || e.Label == "0") continue;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace draventa::tasks::tokenclassification
