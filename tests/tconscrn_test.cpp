// The console screen: the single screen, its size, its printing of engine texts, and the
// placeholders that draw nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kiv20/tscreen.h"
#include "kiv20/tstring.h"

namespace {

// Returns just what one call prints, since the capture starts right before it and ends right
// after. The flush pushes out text still held in stdio's buffer, so it lands in this capture.
// Captures of stdout can't nest, so don't call this inside another one.
std::string Printed(TScreen& screen, const char* text) {
    testing::internal::CaptureStdout();
    screen.WriteFormattedText(text);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// TheScreen must be null on entry, so a screen left alive by an earlier test stops this one at
// once. The screens are on the heap so that each can be destroyed mid-test and the pointer checked
// afterwards.
TEST(TScreenTest, IsTheSingleEightyByFiftyScreenWhileItLives) {
    ASSERT_EQ(TheScreen, nullptr);
    auto* screen = new TScreen;
    EXPECT_EQ(TheScreen, screen);
    EXPECT_EQ(screen->Width(), 80u);
    EXPECT_EQ(screen->Height(), 50u);
    EXPECT_STREQ(screen->ObjectName()->AsCharPtr(), "KIV 2.0 Video Driver");
    delete screen;
    EXPECT_EQ(TheScreen, nullptr);
    auto* again = new TScreen; // a new one may follow
    EXPECT_EQ(TheScreen, again);
    delete again;
}

TEST(TScreenTest, WriteFormattedTextTurnsTildesIntoLinesAndEndsWithOneMore) {
    TScreen screen;
    // Each tilde becomes one newline and the call adds its own, so a text ending in a tilde ends
    // in two.
    EXPECT_EQ(Printed(screen, "abc~def~"), "abc\ndef\n\n");
    EXPECT_EQ(Printed(screen, ""), "\n");
    EXPECT_EQ(Printed(screen, "no end"), "no end\n");
    EXPECT_EQ(Printed(screen, "100% ~"), "100% \n\n"); // printed as it stands, not as a format
}

TEST(TScreenTest, GraphicsOperationsDoNothingAndAnswerFalse) {
    TScreen screen;
    EXPECT_FALSE(screen.InGraphicsMode());
    EXPECT_FALSE(screen.SetGraphicsMode(5));
    // Asked again to show that the refused mode change left no state behind.
    EXPECT_FALSE(screen.InGraphicsMode());
    EXPECT_FALSE(screen.Clear(kivWHITE));
    EXPECT_FALSE(screen.BlitScreen());
    EXPECT_FALSE(screen.DrawFilledRect(0, 0, 10, 10, kivRED));
    EXPECT_FALSE(screen.DrawFormattedText(0, 0, 80, 50, "text~"));
    EXPECT_FALSE(screen.FadeOut());
    EXPECT_EQ(screen.GetSystemFont(), nullptr);
    EXPECT_EQ(screen.GetFontMaxWidth(), 0u);
    EXPECT_EQ(screen.GetFontMaxHeight(), 0u);
}

TEST(TScreenTest, FontsAndBordersArePlaceholders) {
    TFont font;
    TBorder border;
    // No TScreen exists here: both objects are built without one.
    EXPECT_FALSE(font.LoadFromFile());
    EXPECT_FALSE(font.SaveToFile());
    // Still false after the load and save attempts.
    EXPECT_FALSE(font.CreatedOK());
    EXPECT_FALSE(border.LoadFromFile());
    EXPECT_FALSE(border.SaveToFile());
    EXPECT_FALSE(border.CreatedOK());
}

} // namespace
