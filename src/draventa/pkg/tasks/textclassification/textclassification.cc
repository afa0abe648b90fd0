/*
 * Defines the classification interface's virtual destructor out of line.
 */
#include "draventa/pkg/tasks/textclassification/textclassification.h"

namespace draventa::tasks::textclassification {

Interface::~Interface() = default;

}  // namespace draventa::tasks::textclassification
