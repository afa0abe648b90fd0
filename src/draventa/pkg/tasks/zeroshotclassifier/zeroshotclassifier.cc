/*
 * Defines the out-of-line destructor of the zero-shot task interface.
 */
#include "draventa/pkg/tasks/zeroshotclassifier/zeroshotclassifier.h"

namespace draventa::tasks::zeroshotclassifier {

Interface::~Interface() = default;

}  // namespace draventa::tasks::zeroshotclassifier
