/*
 * Defines the masked-word task interface's out-of-line virtual destructor.
 */
#include "draventa/pkg/tasks/languagemodeling/languagemodeling.h"

namespace draventa::tasks::languagemodeling {

Interface::~Interface() = default;

}  // namespace draventa::tasks::languagemodeling
