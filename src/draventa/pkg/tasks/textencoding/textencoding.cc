/*
 * Defines the encoding interface's virtual destructor out of line.
 */
#include "draventa/pkg/tasks/textencoding/textencoding.h"

namespace draventa::tasks::textencoding {

Interface::~Interface() = default;

}  // namespace draventa::tasks::textencoding
