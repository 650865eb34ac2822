// Builds without a line editor (Windows): input is read as plain lines.
#include "line_editor.h"

namespace talven_chat {

std::unique_ptr<LineEditor> MakeLineEditor(std::FILE*) {
    return nullptr;
}

}  // namespace talven_chat
