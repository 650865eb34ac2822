// GNU readline in its callback mode: the main loop waits for standard input beside the
// library's events, and hands readline one key at a time. Printing goes around it with
// rl_clear_visible_line before and rl_on_new_line/rl_redisplay after, which redraws the prompt
// and the line being typed where it was, with the cursor where the user left it.
//
// Readline keeps its state in globals, so there is one editor per process.
#include "line_editor.h"

// readline.h uses FILE without including stdio.h.
#include <readline/history.h>
#include <readline/readline.h>
#include <cstdio>

#include <array>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include <signal.h>

namespace talven_chat {
namespace {

class ReadlineEditor final : public LineEditor {
  public:
    explicit ReadlineEditor(std::FILE* out) : out_(out) {}
    ~ReadlineEditor() override { Stop(); }

    void Start() override {
        if (active_) return;
        current_ = this;
        rl_readline_name = "talven-chat";
        // Readline's own handlers act only inside its calls, which a signal arriving while we
        // wait for events never reaches; these only ask the main loop to leave, so that the
        // terminal is given back (it is in raw mode meanwhile) and the assistant shut down.
        rl_catch_signals = 0;
        interrupted_ = 0;
        struct sigaction leave {};
        leave.sa_handler = &ReadlineEditor::OnSignal;
        sigemptyset(&leave.sa_mask);
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            sigaction(kSignals[i], &leave, &previous_[i]);
        }
        // Readline hears of a new terminal size only inside its own calls; this one asks for the
        // line to be laid out again at the next chance, before anything is drawn with the old
        // width. Resizes come in bursts: the library's threads, which may take the signal, are
        // not to see their calls cut short by them.
        struct sigaction resized {};
        resized.sa_handler = &ReadlineEditor::OnResize;
        resized.sa_flags = SA_RESTART;
        sigemptyset(&resized.sa_mask);
        sigaction(SIGWINCH, &resized, &previous_resize_);
        resized_ = 0;
        rl_instream = stdin;
        rl_outstream = out_;
        // In the C locale readline takes bytes above 0x7f for Meta-prefixed keys, so UTF-8 typed
        // over ssh or in a container ran commands (completion, history search) instead of
        // arriving as text. Eight-bit input and output pass through in every locale; the first
        // rl_initialize reads the locale and inputrc, so the settings go in after it.
        rl_initialize();
        rl_variable_bind("input-meta", "on");
        rl_variable_bind("output-meta", "on");
        rl_variable_bind("convert-meta", "off");
        std::fflush(out_);
        rl_callback_handler_install(prompt_.c_str(), &ReadlineEditor::OnLine);
        active_ = true;
        shown_ = true;
    }

    void Stop() override {
        if (!active_) return;
        Hide();
        rl_callback_handler_remove();
        std::fflush(out_);
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            sigaction(kSignals[i], &previous_[i], nullptr);
        }
        sigaction(SIGWINCH, &previous_resize_, nullptr);
        active_ = false;
        current_ = nullptr;
    }

    void SetPrompt(const std::string& prompt) override {
        if (prompt == prompt_) return;  // no redraw for every answer piece
        prompt_ = prompt;
        if (!active_) return;
        const bool was_shown = shown_;
        Hide();
        rl_set_prompt(prompt_.c_str());
        if (was_shown) Show();
    }

    void Hide() override {
        if (!active_ || !shown_) return;
        FollowResize();
        rl_clear_visible_line();
        std::fflush(out_);
        shown_ = false;
    }

    void Show() override {
        if (!active_ || shown_) return;
        FollowResize();
        std::fflush(out_);
        rl_on_new_line();
        rl_redisplay();
        shown_ = true;
    }

    bool HasText() const override { return active_ && rl_end > 0; }

    bool Interrupted() const override { return interrupted_ != 0; }

    bool Read(std::vector<std::string>& lines) override {
        if (!active_) return false;
        Show();  // a key is drawn where the editor believes its line is
        FollowResize();
        rl_callback_read_char();
        while (!submitted_.empty()) {
            lines.push_back(std::move(submitted_.front()));
            submitted_.pop_front();
        }
        if (!ended_) return true;
        Stop();
        return false;
    }

    void FollowResize() override {
        if (!resized_) return;
        resized_ = 0;
        if (shown_) {
            rl_resize_terminal();
        } else {
            rl_reset_screen_size();
        }
        std::fflush(out_);
    }

  private:
    // Inside readline: only take the line; the caller acts on it once readline has returned.
    static void OnLine(char* line) {
        ReadlineEditor* self = current_;
        if (!self) {
            std::free(line);
            return;
        }
        if (!line) {
            self->ended_ = true;
            return;
        }
        // A paste the terminal brackets comes as one line with its line ends inside: each of
        // its lines is taken as if typed.
        std::string_view rest(line);
        for (;;) {
            const std::size_t end = rest.find('\n');
            const std::string one(rest.substr(0, end));
            if (!one.empty()) add_history(one.c_str());
            self->submitted_.push_back(one);
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        std::free(line);
    }

    static void OnSignal(int) { interrupted_ = 1; }
    static void OnResize(int) { resized_ = 1; }

    static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
    static inline volatile std::sig_atomic_t interrupted_ = 0;
    static inline volatile std::sig_atomic_t resized_ = 0;
    static inline ReadlineEditor* current_ = nullptr;
    std::array<struct sigaction, kSignals.size()> previous_{};
    struct sigaction previous_resize_ {};
    std::FILE* out_;
    std::string prompt_ = "> ";
    bool active_ = false;
    bool shown_ = false;
    bool ended_ = false;
    std::deque<std::string> submitted_;
};

}  // namespace

std::unique_ptr<LineEditor> MakeLineEditor(std::FILE* out) {
    return std::make_unique<ReadlineEditor>(out);
}

}  // namespace talven_chat
