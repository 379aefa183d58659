// Paddle: a small brick breaker on KIV 2.0 and its kit. Left and Right (held) move the paddle,
// Space launches the ball, P pauses, Esc ends. It runs at a fixed 60 updates a second from the
// timer driver, draws each frame into the screen's double buffer, fades its own palette in and
// out, writes its progress to DEBUG.LOG and prints the memory manager's report at exit.
#include <kiv20/kit/frameclock.h>
#include <kiv20/kit/keyqueue.h>
#include <kiv20/kit/keys.h>
#include <kiv20/kit/palette.h>
#include <kiv20/kit/sprite.h>
#include <kiv20/kit/start.h>
#include <kiv20/kit/text.h>
#include <kiv20/tkeybrd.h>
#include <kiv20/tmemmgr.h>
#include <kiv20/tscreen.h>
#include <kiv20/ttimer.h>
#include <kiv20/tvesadrv.h>

namespace {

constexpr dword kMode640x480 = 3;
constexpr sdword kWidth = 640, kHeight = 480;

// The game's palette entries, after the 16 standard colours.
enum Colour : dword { kBack = 16, kWallColour, kPaddle, kBall, kText, kShadow, kBrick };
constexpr dword kBrickRows = 5, kBrickColumns = 10;
constexpr dword kColours = kBrick + kBrickRows - kBack;
const kit::Rgb kPalette[kColours] = {
    {2, 4, 12},                                                          // background
    {20, 24, 40},                                                        // walls
    {56, 56, 60},                                                        // paddle
    {63, 63, 50},                                                        // ball
    {63, 63, 63},                                                        // text
    {8, 10, 22},                                                         // the text's shadow
    {63, 16, 16}, {63, 40, 8}, {60, 60, 10}, {16, 56, 16}, {16, 36, 63}, // the brick rows
};

constexpr sdword kWall = 8, kTop = 32;
constexpr sdword kBrickW = (kWidth - 2 * kWall) / kBrickColumns, kBrickH = 18, kBricksTop = 64;
constexpr sdword kPaddleW = 80, kPaddleH = 10, kPaddleY = kHeight - 40, kPaddleSpeed = 7;
constexpr sdword kBallSize = 8;
constexpr dword kLives = 3;
constexpr dword kMaxCatchUp = 5; // updates run at most per frame after a stall

// The ball, drawn with a colour key so the corners show what lies behind.
const char* const kBallRows[kBallSize] = {"..####..", ".######.", "###..###", "##.##.##",
                                          "########", "########", ".######.", "..####.."};

struct Game {
    bool bricks[kBrickRows][kBrickColumns];
    dword left = kBrickRows * kBrickColumns;
    sdword paddleX = (kWidth - kPaddleW) / 2;
    sdword ballX = 0, ballY = 0, dx = 0, dy = 0; // ball position and speed in pixels
    bool launched = false, paused = false, over = false;
    dword score = 0, lives = kLives;
};

void ResetBall(Game& g) {
    g.launched = false;
    g.ballX = g.paddleX + (kPaddleW - kBallSize) / 2;
    g.ballY = kPaddleY - kBallSize;
}

void NewGame(Game& g) {
    g = Game{};
    for (auto& row : g.bricks)
        for (bool& b : row)
            b = true;
    ResetBall(g);
}

void Launch(Game& g) {
    if (g.launched || g.over) return;
    g.launched = true;
    g.dx = (Random(2) ? 3 : -3);
    g.dy = -4;
}

// Knocks out the brick under the ball's centre, if any; true when one was hit.
bool HitBrick(Game& g) {
    sdword cx = g.ballX + kBallSize / 2, cy = g.ballY + kBallSize / 2;
    if (cy < kBricksTop || cx < kWall) return false;
    dword row = static_cast<dword>((cy - kBricksTop) / kBrickH);
    dword column = static_cast<dword>((cx - kWall) / kBrickW);
    if (row >= kBrickRows || column >= kBrickColumns || !g.bricks[row][column]) return false;
    g.bricks[row][column] = false;
    g.score += 10 * (kBrickRows - row);
    --g.left;
    return true;
}

void LoseBall(Game& g) {
    --g.lives;
    TraceOut(kivTRACE_INFO, "paddle: ball lost at score %u, %u lives left~", g.score, g.lives);
    if (g.lives == 0) g.over = true;
    ResetBall(g);
}

// One fixed-rate step of the game.
void Update(Game& g) {
    if (g.paused || g.over) return;
    if (kit::IsHeld(kit::kKeyLeft)) g.paddleX -= kPaddleSpeed;
    if (kit::IsHeld(kit::kKeyRight)) g.paddleX += kPaddleSpeed;
    if (g.paddleX < kWall) g.paddleX = kWall;
    if (g.paddleX > kWidth - kWall - kPaddleW) g.paddleX = kWidth - kWall - kPaddleW;
    if (!g.launched) {
        ResetBall(g);
        return;
    }
    g.ballX += g.dx;
    g.ballY += g.dy;
    if (g.ballX < kWall || g.ballX > kWidth - kWall - kBallSize) {
        g.dx = -g.dx;
        g.ballX += 2 * g.dx;
    }
    if (g.ballY < kTop) {
        g.dy = -g.dy;
        g.ballY = kTop;
    }
    if (HitBrick(g)) g.dy = -g.dy;
    bool overPaddle = g.ballX + kBallSize > g.paddleX && g.ballX < g.paddleX + kPaddleW;
    if (g.dy > 0 && overPaddle && g.ballY + kBallSize >= kPaddleY && g.ballY < kPaddleY) {
        g.dy = -g.dy;
        // Where it meets the paddle steers it: the edges send it off at a wider angle.
        sdword offset = g.ballX + kBallSize / 2 - (g.paddleX + kPaddleW / 2);
        g.dx = offset / 8 == 0 ? (g.dx < 0 ? -2 : 2) : offset / 8;
    }
    if (g.ballY > kHeight) LoseBall(g);
    if (g.left == 0) {
        g.over = true;
        TraceOut(kivTRACE_INFO, "paddle: every brick cleared, score %u~", g.score);
    }
}

void Draw(TScreen& screen, const Game& g, TVBuffer& ball, const kit::RomFont& font) {
    kit::Surface surface = kit::Surface::Of(screen);
    screen.Clear(kBack);
    screen.PutFilledRect(0, kTop - kWall, kWidth - 1, kTop - 1, kWallColour);
    screen.PutFilledRect(0, kTop, kWall - 1, kHeight - 1, kWallColour);
    screen.PutFilledRect(kWidth - kWall, kTop, kWidth - 1, kHeight - 1, kWallColour);
    for (dword r = 0; r < kBrickRows; ++r)
        for (dword c = 0; c < kBrickColumns; ++c) {
            if (!g.bricks[r][c]) continue;
            sdword x = kWall + static_cast<sdword>(c) * kBrickW,
                   y = kBricksTop + static_cast<sdword>(r) * kBrickH;
            screen.PutFilledRect(x + 1, y + 1, x + kBrickW - 2, y + kBrickH - 2, kBrick + r);
        }
    screen.PutFilledRect(g.paddleX, kPaddleY, g.paddleX + kPaddleW - 1, kPaddleY + kPaddleH - 1,
                         kPaddle);
    kit::PutSprite(surface, g.ballX, g.ballY, ball, 0);
    kit::PrintText(surface, font, 10, 4, kText, kit::kTransparent, "SCORE %5u", g.score);
    kit::PrintText(surface, font, kWidth - 90, 4, kText, kit::kTransparent, "LIVES %u", g.lives);
    const char* banner =
        g.over ? (g.left ? "GAME OVER~Enter: again  Esc: quit" : "YOU WIN~Enter: again  Esc: quit")
        : g.paused    ? "PAUSED~P: go on"
        : !g.launched ? "Left/Right: move  Space: launch"
                      : nullptr;
    if (banner) {
        sdword x = (kWidth - static_cast<sdword>(kit::TextWidth(banner))) / 2;
        kit::DrawText(surface, font, x + 1, 301, kShadow, kit::kTransparent, banner);
        kit::DrawText(surface, font, x, 300, kText, kit::kTransparent, banner);
    }
}

// A line in the middle of the screen, on the text's shadow colour.
void Centre(const kit::Surface& surface, const kit::RomFont& font, sdword y, const char* text) {
    sdword x = (kWidth - static_cast<sdword>(kit::TextWidth(text))) / 2;
    kit::DrawText(surface, font, x, y, kText, kShadow, text);
}

// Taps from the queue: none is lost however short, even between two frames.
bool HandleKeys(kit::TKeyQueue& keys, Game& g) {
    kit::KeyTransition t;
    while (keys.Pop(&t)) {
        if (!t.pressed) continue;
        switch (t.key) {
        case kit::kKeyEsc:
            return false;
        case kit::kKeySpace:
            Launch(g);
            break;
        case kit::kKeyP:
            g.paused = !g.paused && !g.over;
            break;
        case kit::kKeyEnter:
            if (g.over) NewGame(g);
            break;
        default:
            break;
        }
    }
    return true;
}

} // namespace

int main() {
    kit::QuietStart(); // the engine's reports go to DEBUG.LOG only, without a pause
    TVesaDriver* driver = new TVesaDriver(kMode640x480, true);
    TScreen* screen = new TScreen();
    TKeyboard* keyboard = new TKeyboard();
    TTimerISR* timer = new TTimerISR();
    kit::TKeyQueue* keys = new kit::TKeyQueue();
    kit::TFrameClock* clock = new kit::TFrameClock(60);
    TVBuffer* ball = new TVBuffer("ball", kBallSize, kBallSize);
    const dword ballColour = kBall;
    kit::PaintSprite(*ball, kBallRows, "#", &ballColour, 0);
    kit::RomFont font = kit::FindRomFont(16);
    Randomize();

    Game game;
    NewGame(game);
    TraceOut(kivTRACE_INFO, "paddle: started in %ux%u~", screen->Width(), screen->Height());

    // The title fades in from black, then waits for a key.
    kit::Rgb black[kColours] = {};
    kit::SetPalette(kBack, kColours, black);
    Draw(*screen, game, *ball, font);
    kit::Surface surface = kit::Surface::Of(*screen);
    Centre(surface, font, 360, "PADDLE - press a key to start");
    screen->Blit();
    kit::FadeTo(kBack, kColours, kPalette, 30);
    keyboard->WaitForKeypress();
    keys->Clear();
    clock->Restart();

    bool running = true;
    while (running) {
        dword ticks = clock->WaitForTick();
        running = HandleKeys(*keys, game);
        for (dword i = 0; i < ticks && i < kMaxCatchUp; ++i)
            Update(game);
        Draw(*screen, game, *ball, font);
        screen->Blit();
    }
    TraceOut(kivTRACE_INFO, "paddle: ended with score %u after %u ticks~", game.score,
             clock->Ticks());

    // A last look at the score, then a key to leave, then the picture fades out a step a tick.
    Centre(surface, font, 360, "Thanks for playing - press a key");
    screen->Blit();
    keyboard->Flush();
    keyboard->WaitForKeypress();
    kit::TFade fadeOut(kBack, kColours, black, 20);
    while (fadeOut.Step())
        clock->WaitForTick();

    delete ball;
    delete clock;
    delete keys;
    delete timer;
    delete keyboard;
    delete screen;
    delete driver;
    MemMgr.dumpStaticStats(); // what the static heap still holds: everything made was deleted
    return 0;
}
