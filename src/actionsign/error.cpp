/*
 * Builds errors as shared immutable nodes, so that copies of an error keep its identity and a
 * wrapped error keeps its cause.
 */
#include "actionsign/error.h"

namespace talvo::actionsign {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  Error e(std::string(context) + ": " + cause.Message());
  // Replaces the node made above with one that has the same text and also holds the cause.
  e.node_ = std::make_shared<const Node>(Node{e.Message(), std::make_shared<const Error>(cause)});
  return e;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Compares nodes, not texts: a copy matches, a separately built error with the same message
    // does not.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace talvo::actionsign
