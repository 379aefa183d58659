// The graphics screen over a driver that records what reaches it: drawing goes into the double
// buffer and widens one dirty rectangle, Blit hands exactly that rectangle to the driver, modes
// resize the buffer, and TraceOut shows messages through the screen only outside graphics modes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv20/tscreen.h"
#include "support/in_temp_dir.h"

namespace {

struct Rect {
    sdword x1, y1, x2, y2;
    bool operator==(const Rect&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << "(" << r.x1 << ", " << r.y1 << ")-(" << r.x2 << ", " << r.y2 << ")";
}

// A driver with no hardware: it answers its mode and records the rectangles it is given.
class RecordingDriver : public TVideoDriver {
public:
    RecordingDriver(dword width, dword height, bool graphics) : TVideoDriver("recording") {
        Set(width, height, graphics);
        TheVideoDriver = this;
    }
    ~RecordingDriver() override {
        if (TheVideoDriver == this) TheVideoDriver = nullptr;
    }
    void Set(dword width, dword height, bool graphics) {
        theWidth = width;
        theHeight = height;
        theMaxX = width - 1;
        theMaxY = height - 1;
        inGraphicsMode = graphics;
    }

    dword Width() override { return theWidth; }
    dword Height() override { return theHeight; }
    dword Colors() override { return 256; }
    dword Modes() override { return 6; }
    dword MaxX() override { return theMaxX; }
    dword MaxY() override { return theMaxY; }
    dword MaxColor() override { return 255; }
    dword PixelSize() override { return 8; }
    bool SetMode(dword mode, bool) override {
        if (mode != 4) return false;
        Set(800, 600, true);
        return true;
    }
    dword GetMode() override { return 5; }
    bool InGraphicsMode() override { return inGraphicsMode; }
    bool InTextMode() override { return !inGraphicsMode; }
    dword GetSpeed() override { return 42; }
    bool Clear(dword) override { return Touched(); }
    bool PutPixel(sdword, sdword, dword) override { return Touched(); }
    dword GetPixel(sdword, sdword) override { return Touched(); }
    bool PutLine(sdword, sdword, sdword, sdword, dword) override { return Touched(); }
    bool PutVLine(sdword, sdword, sdword, dword) override { return Touched(); }
    bool PutHLine(sdword, sdword, sdword, dword) override { return Touched(); }
    bool PutRect(sdword, sdword, sdword, sdword, dword) override { return Touched(); }
    bool PutBuffer(sdword x1, sdword y1, sdword x2, sdword y2, TVBuffer* src) override {
        blits.push_back({x1, y1, x2, y2});
        sources.push_back(src);
        return refuseBlits ? false : true;
    }
    TVBuffer* GetBuffer(sdword, sdword, sdword, sdword) override {
        Touched();
        return nullptr;
    }

    std::vector<Rect> blits;
    std::vector<TVBuffer*> sources;
    int drawnDirectly = 0; // the screen never draws past its double buffer
    bool refuseBlits = false;

private:
    bool Touched() {
        ++drawnDirectly;
        return false;
    }
};

class TScreenTest : public kivtest::InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        Debug_Ms_Delay = 0;
    }
    void TearDown() override {
        delete screen;
        delete driver;
        Debug_Ms_Delay = 10;
        InTempDir::TearDown();
    }
    void Make(dword width = 1024, dword height = 768, bool graphics = true) {
        driver = new RecordingDriver(width, height, graphics);
        screen = new TScreen;
    }
    RecordingDriver* driver = nullptr;
    TScreen* screen = nullptr;
};

TEST_F(TScreenTest, BlitCopiesTheBoundingRectangleOfWhatWasDrawn) {
    Make();
    ASSERT_EQ(TheScreen, screen);
    EXPECT_FALSE(screen->Blit()); // nothing drawn yet
    EXPECT_TRUE(driver->blits.empty());
    TVBuffer src("src", 3, 3);
    src.Clear(1);
    struct Case {
        const char* name;
        void (*draw)(TScreen*, TVBuffer*);
        Rect copied;
    };
    const std::vector<Case> cases = {
        {"two pixels",
         [](TScreen* s, TVBuffer*) {
             s->PutPixel(10, 20, 1);
             s->PutPixel(30, 5, 1);
         },
         {10, 5, 30, 20}},
        {"a line then a pixel",
         [](TScreen* s, TVBuffer*) {
             s->PutLine(100, 0, 20, 0, 1);
             s->PutPixel(50, 50, 1);
         },
         {20, 0, 100, 50}},
        {"a column, rows first",
         [](TScreen* s, TVBuffer*) { s->PutVLine(0, 383, 1023, 1); },
         {1023, 0, 1023, 383}},
        {"a row, columns first",
         [](TScreen* s, TVBuffer*) { s->PutHLine(9, 3, 7, 1); },
         {3, 7, 9, 7}},
        {"rectangles",
         [](TScreen* s, TVBuffer*) {
             s->PutRect(5, 6, 7, 8, 1);
             s->PutFilledRect(40, 2, 30, 1, 1);
         },
         {5, 1, 40, 8}},
        // Kept as given, not clipped: the driver clips when it copies.
        {"off the screen",
         [](TScreen* s, TVBuffer* b) { s->PutBuffer(-1024, 0, -1, 383, b); },
         {-1024, 0, -1, 383}},
        {"clear",
         [](TScreen* s, TVBuffer*) {
             s->PutPixel(3, 3, 1);
             s->Clear(2);
         },
         {0, 0, 1023, 767}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        driver->blits.clear();
        test.draw(screen, &src);
        EXPECT_TRUE(screen->Blit());
        EXPECT_FALSE(screen->Blit()); // clean again
        EXPECT_EQ(driver->blits, std::vector<Rect>{test.copied});
        EXPECT_EQ(driver->sources.back(), screen->doubleBuffer);
    }
    EXPECT_EQ(driver->drawnDirectly, 0);
    // The region is clean after a blit the driver refused, too.
    driver->refuseBlits = true;
    screen->PutPixel(1, 1, 1);
    EXPECT_FALSE(screen->Blit());
    EXPECT_FALSE(screen->regionDirty);
}

TEST_F(TScreenTest, ANamedBlitLeavesTheDirtyRectangleAlone) {
    Make();
    screen->PutPixel(500, 400, 9);
    screen->HitRegion(700, 20, 600, 10);       // corners in any order
    EXPECT_EQ(screen->GetPixel(500, 400), 9u); // drawn, not yet blitted
    EXPECT_EQ(*screen->PtrOf(500, 400), 9);
    EXPECT_EQ(screen->AddrOf(0, 1) - screen->AddrOf(0, 0), 1024u);
    EXPECT_TRUE(screen->Blit(0, 0, 9, 9));
    EXPECT_TRUE(screen->Blit());
    EXPECT_EQ(driver->blits, (std::vector<Rect>{{0, 0, 9, 9}, {500, 10, 700, 400}}));
}

TEST_F(TScreenTest, ModesResizeTheDoubleBufferAndTheQuestionsGoToTheDriver) {
    Make(640, 480);
    EXPECT_EQ(screen->doubleBuffer->Width(), 640u);
    EXPECT_EQ(screen->doubleBuffer->Height(), 480u);
    EXPECT_EQ(screen->Colors(), 256u);
    EXPECT_EQ(screen->GetSpeed(), 42u);
    EXPECT_FALSE(screen->SetMode(2, true)); // refused: the buffer keeps its size
    EXPECT_EQ(screen->doubleBuffer->Width(), 640u);
    EXPECT_TRUE(screen->SetMode(4, true));
    EXPECT_EQ(screen->Width(), 800u);
    EXPECT_EQ(screen->doubleBuffer->Width(), 800u);
    EXPECT_EQ(screen->doubleBuffer->Height(), 600u);
    EXPECT_FALSE(screen->regionDirty);

    // With the driver gone the screen answers 0 and draws nothing.
    delete driver;
    driver = nullptr;
    EXPECT_EQ(screen->Width(), 0u);
    EXPECT_FALSE(screen->InGraphicsMode());
    EXPECT_TRUE(screen->InTextMode());
    EXPECT_FALSE(screen->PutPixel(1, 1, 1));
    EXPECT_EQ(screen->GetPixel(1, 1), 0u);
    EXPECT_FALSE(screen->SetMode(4, true));
    screen->HitRegion(0, 0, 5, 5);
    EXPECT_FALSE(screen->regionDirty);
    EXPECT_FALSE(screen->Blit());
    delete screen;
    screen = nullptr;
    EXPECT_EQ(TheScreen, nullptr);
    RemoveTheScreen(); // harmless with no screen
}

TEST_F(TScreenTest, WithoutADoubleBufferNothingIsDrawnOrBlitted) {
    Make();
    delete screen->doubleBuffer;
    screen->doubleBuffer = nullptr;
    EXPECT_FALSE(screen->Clear(1));
    EXPECT_FALSE(screen->PutPixel(1, 1, 1));
    EXPECT_FALSE(screen->regionDirty);
    EXPECT_FALSE(screen->Blit(0, 0, 5, 5));
    EXPECT_EQ(screen->PtrOf(0, 0), nullptr);
    EXPECT_EQ(screen->AddrOf(0, 0), 0u);
    EXPECT_FALSE(screen->SetMode(4, true));
    EXPECT_TRUE(driver->blits.empty());
}

// TraceOut shows a message through the screen only outside a graphics mode, in the kind's
// colour; the screen hands it to its double buffer, which draws nothing, or without one to the
// base driver, which prints it.
TEST_F(TScreenTest, TraceOutGoesThroughTheScreen) {
    struct Case {
        bool graphics;
        bool doubleBuffer;
        dword type;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {true, false, kivTRACE_INFO, ""},
        {false, true, kivTRACE_WARNING, ""},
        {false, false, kivTRACE_WARNING, "ab\ncd\n"},
        {false, false, kivTRACE_LOG_ONLY, ""},
        {false, false, kivTRACE_ERROR, "ab\ncd\n"},
    };
    int logged = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << test.type << " graphics " << test.graphics
                                        << " buffer " << test.doubleBuffer);
        Make(1024, 768, test.graphics);
        if (!test.doubleBuffer) {
            delete screen->doubleBuffer;
            screen->doubleBuffer = nullptr;
        }
        testing::internal::CaptureStdout();
        TraceOut(test.type, "%s~%s~", "ab", "cd");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), test.shown);
        ++logged;
        delete screen;
        delete driver;
        screen = nullptr;
        driver = nullptr;
    }
    std::string log;
    for (int i = 0; i < logged; ++i)
        log += "ab\r\ncd\r\n";
    EXPECT_EQ(ReadFile("DEBUG.LOG"), log);
}

TEST_F(TScreenTest, PutTextCountsLineBreaksUnlessItMeetsTheWidth) {
    Make(4, 3, false);
    delete screen->doubleBuffer;
    screen->doubleBuffer = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(screen->PutText(0, 0, 1, 0, "ab~cd"), 1u);
    // A '~' met at column theWidth (4) is printed as it stands.
    EXPECT_EQ(screen->PutText(0, 0, 1, 0, "%s", "abcd~ef~"), 1u);
    // 300 breaks: the screen answers the low 8 bits.
    EXPECT_EQ(screen->PutText(0, 0, 1, 0, "%s", std::string(300, '~').c_str()), 300u & 0xFF);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ab\ncd"
                                                      "abcd~ef\n" +
                                                          std::string(300, '\n'));
}

} // namespace
