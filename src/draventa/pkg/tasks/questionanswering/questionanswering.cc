/*
 * Defines the question-answering task interface's out-of-line virtual destructor.
 */
#include "draventa/pkg/tasks/questionanswering/questionanswering.h"

namespace draventa::tasks::questionanswering {

Interface::~Interface() = default;

}  // namespace draventa::tasks::questionanswering
