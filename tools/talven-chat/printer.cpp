#include "printer.h"

#include "line_editor.h"

#include <string_view>

namespace talven_chat {
namespace {

bool EndsSentence(const std::string& text) {
    const std::size_t last = text.find_last_not_of(' ');
    if (last == std::string::npos) return false;
    const char c = text[last];
    if (c == '.' || c == '!' || c == '?' || c == ';' || c == ':' || c == '\n') return true;
    // 。！？；
    for (const char* mark : {"\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F", "\xEF\xBC\x9B"}) {
        if (last >= 2 && text.compare(last - 2, 3, mark) == 0) return true;
    }
    return false;
}

// A line of held pieces is shown once it is a sentence or about a screen line long.
constexpr std::size_t kHeldLineBytes = 72;

}  // namespace

void Printer::Write(const std::string& text) {
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
}

void Printer::CloseAnswerLine() {
    if (!answer_inline_) return;
    Write("\n");
    answer_inline_ = false;
}

void Printer::Line(const std::string& text) {
    if (answer_inline_) {
        CloseAnswerLine();
    } else if (editor_) {
        editor_->Hide();
    }
    Write(text + "\n");
    if (editor_) editor_->Show();
}

void Printer::Status(const std::string& text) {
    if (editor_) editor_->SetPrompt(text + " > ");
}

void Printer::AnswerPiece(const std::string& text) {
    const bool first = !answer_open_;
    answer_open_ = true;
    if (editor_ && editor_->HasText()) {
        if (first) held_ = kAnswerLead;
        held_ += text;
        if (EndsSentence(held_) || held_.size() >= kHeldLineBytes) ShowHeld();
        return;
    }
    std::string shown = held_ + text;
    held_.clear();
    if (!answer_inline_) {
        if (editor_) editor_->Hide();
        if (!std::string_view(shown).starts_with(kAnswerLead)) {
            shown.insert(0, first ? kAnswerLead : kAnswerGoesOn);
        }
        answer_inline_ = true;
    }
    Write(shown);
}

void Printer::ShowHeld() {
    if (held_.empty()) return;
    const std::string text =
        std::string_view(held_).starts_with(kAnswerLead) ? held_ : kAnswerGoesOn + held_;
    held_.clear();
    Line(text);
}

void Printer::EndAnswer(const std::string& tail) {
    if (!answer_open_) {
        Line(kAnswerLead + tail);
        return;
    }
    const std::string after = tail.empty() ? "" : " " + tail;
    if (held_.find_first_not_of(' ') == std::string::npos) held_.clear();
    if (!held_.empty()) {
        held_ += after;
        ShowHeld();
    } else if (answer_inline_) {
        Write(after);
        CloseAnswerLine();
        if (editor_) editor_->Show();
    } else if (!tail.empty()) {
        Line(kAnswerGoesOn + tail);
    }
    answer_open_ = false;
}

void Printer::BeforeInput() {
    if (!answer_inline_) return;
    CloseAnswerLine();
    if (editor_) editor_->Show();
}

void Printer::End() {
    CloseAnswerLine();
    if (editor_) editor_->Stop();
    editor_ = nullptr;
}

}  // namespace talven_chat
