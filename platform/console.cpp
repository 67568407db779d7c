#include "platform/console.h"

#include "platform/program_state.h"

namespace qmx {

namespace {

// Used until start-up installs a console, so that early messages never dereference null.
class SilentForm final : public Console {
public:
    void ClearScreen() override { column_ = row_ = 1; }
    // Both coordinates must be in range or neither changes: GotoXY(81, 5) keeps the old row too.
    void GotoXY(int column, int row) override {
        if (column >= 1 && column <= kColumns && row >= 1 && row <= kRows) {
            column_ = column;
            row_ = row;
        }
    }
    void ClearToEndOfRow() override {}
    // Text leaves the cursor where it was, unlike on a drawing console.
    void Write(std::string_view) override {}
    int CursorColumn() const override { return column_; }
    int CursorRow() const override { return row_; }
    bool KeyPressed() override { return false; }
    uint8_t ReadKey() override { return 0; }
    std::string ReadLine() override { return {}; }
    void Tone(unsigned, unsigned) override {}
    bool DrawsScreen() const override { return false; }

private:
    int column_ = 1;
    int row_ = 1;
};

}  // namespace

Console& SilentConsole() {
    // Built on the first call, so it also works during static initialisation; all callers share
    // its one cursor.
    static SilentForm silent;
    return silent;
}

Console& Screen() {
    // Looked up on every call, so a reference kept from before installation stays silent.
    Console* console = Program().console;
    return console != nullptr ? *console : SilentConsole();
}

}  // namespace qmx
