#include "platform/system_message.hpp"

#include <gtest/gtest.h>

namespace {

using helper::platform::tidy_system_message;

TEST(SystemMessage, BecomesOneLineWithItsInsertsFilled) {
    struct Case {
        const char* raw;
        const char* line;
    } cases[] = {
        {"The service process could not connect to the service controller.\r\n",
         "The service process could not connect to the service controller."},
        {"%1 is not a valid Win32 application.\r\n", "The program is not a valid Win32 application."},
        {"This version of %1 is not compatible with the version of Windows you're running. Check your computer's "
         "system information and then contact the software publisher.\r\n",
         "This version of the program is not compatible with the version of Windows you're running. Check your "
         "computer's system information and then contact the software publisher."},
        {"Cannot open %1!s! for %2.\r\n", "Cannot open the program for the program."},
        {"First line.\r\nSecond line.\r\n", "First line. Second line."},
        {"100%% done%n", "100% done"},
        {"Stops here.%0 ignored", "Stops here."},
        {"A lone % sign and %x stay.", "A lone % sign and %x stay."},
        {"\r\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tidy_system_message(c.raw), c.line) << c.raw;
}

TEST(SystemMessage, InsertTextIsTheCallers) {
    EXPECT_EQ(tidy_system_message("%1 is not a valid Win32 application.\r\n", "C:\\x\\core.exe"),
              "C:\\x\\core.exe is not a valid Win32 application.");
}

}  // namespace
