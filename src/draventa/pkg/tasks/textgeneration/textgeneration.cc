/*
 * Defines the generation interface's virtual destructor out of line.
 */
#include "draventa/pkg/tasks/textgeneration/textgeneration.h"

namespace draventa::tasks::textgeneration {

Interface::~Interface() = default;

}  // namespace draventa::tasks::textgeneration
