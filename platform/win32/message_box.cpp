// Message boxes of a user process, written to the machine's log.
#include <string>

#include "platform/win32/text.h"
#include "platform/win32/windows.h"

namespace {

// Answers a message box at once, with no window and no waiting: the default button is worked out
// from the type bits, one line with caption, text and button name goes to OutputDebugStringA, and
// the button's id is returned. The wide entry point narrows its strings and hands them to the
// 8-bit one.
const char* answerName(int answer) {
    static const char* const names[] = {"", "OK", "Cancel", "Abort", "Retry", "Ignore", "Yes", "No"};
    return answer >= 1 && answer <= 7 ? names[answer] : "?";
}

// The default button of the box's button set.
int defaultAnswer(UINT type) {
    static const int buttons[][3] = {
        {IDOK, IDOK, IDOK},          {IDOK, IDCANCEL, IDCANCEL}, {IDABORT, IDRETRY, IDIGNORE},
        {IDYES, IDNO, IDCANCEL},     {IDYES, IDNO, IDNO},        {IDRETRY, IDCANCEL, IDCANCEL},
    };
    // Type 0x104 gives set 4 and which 1, so the answer is IDNO. Values outside the table fall
    // back to index 0.
    UINT set = type & 0xF;
    UINT which = (type >> 8) & 0xF;
    if (set > 5) set = 0;
    if (which > 2) which = 0;
    return buttons[set][which];
}

}  // namespace

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
    int answer = defaultAnswer(type);
    std::string line = "MessageBox \"";
    line += caption ? caption : "Error";
    line += "\": ";
    line += text ? text : "";
    line += " [";
    line += answerName(answer);
    line += "]\n";
    OutputDebugStringA(line.c_str());
    return answer;
}

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    std::string t = win32::narrow(text), c = win32::narrow(caption);
    // A null caption must stay null here, or the box would lose its "Error" title.
    return MessageBoxA(owner, t.c_str(), caption ? c.c_str() : nullptr, type);
}
