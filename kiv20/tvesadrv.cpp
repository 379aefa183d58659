#include "tvesadrv.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "realmode.h"
#include "tmemmgr.h"

namespace {

constexpr dword kivVIDEO_INT = 0x10;
constexpr unsigned short kivVBE_OK = 0x004F;
constexpr unsigned short kivVBE_CONTROLLER_INFO = 0x4F00;
constexpr unsigned short kivVBE_MODE_INFO = 0x4F01;
constexpr unsigned short kivVBE_SET_MODE = 0x4F02;
constexpr unsigned short kivVBE_GET_MODE = 0x4F03;
constexpr unsigned short kivVBE_WINDOW = 0x4F05;
constexpr unsigned short kivVBE_SCAN_LINE = 0x4F06;
constexpr unsigned short kivVBE_DISPLAY_START = 0x4F07;
constexpr unsigned short kivVBE_KEEP_MEMORY = 0x8000;      // set-mode bit 15
constexpr unsigned short kivVBE_START_IN_RETRACE = 0x8000; // display start, fast cards
constexpr dword kivVBE_MIN_VERSION = 0x0102;
constexpr dword kivVBE_2 = 0x0200;

constexpr dword kivINFO_BLOCK_SIZE = 512;
constexpr dword kivMODE_BLOCK_SIZE = 256;
constexpr dword kivMAX_LIST_ENTRIES = 64;
constexpr dword kivLIST_END = 0xFFFF;
constexpr dword kivNO_BANK = 0xFFFFFFFF;
constexpr dword kivSCAN_LINE = 1024;
constexpr dword kivMAX_LOGICAL_HEIGHT = 1024;
constexpr dword kivBLOCK_BYTES = 65536; // TotalMemory counts 64 KB blocks
constexpr dword kivFAST_CARD_FPS = 30;
constexpr dword kivMODE_SET_DELAY_MS = 100;
constexpr dword kivTEXT_AREA_SIZE = 2048;
constexpr dword kivHUNDREDTHS_PER_DAY = 24 * 60 * 60 * 100;
constexpr unsigned kivINPUT_STATUS_1 = 0x3DA;
constexpr unsigned kivVERTICAL_RETRACE = 0x08;

// The text screen the driver describes until its first mode set.
constexpr dword kivTEXT_SCREEN = 0xB8000;
constexpr dword kivTEXT_CELLS = 2000;

// Controller information block.
constexpr int kivVbeSignature = 0x00;
constexpr int kivVbeVersion = 0x04;
constexpr int kivOemStringPtr = 0x06;
constexpr int kivCapabilities = 0x0A;
constexpr int kivVideoModePtr = 0x0E;
constexpr int kivTotalMemory = 0x12;
constexpr int kivOemSoftwareRev = 0x14;
constexpr int kivOemVendorNamePtr = 0x16;
constexpr int kivOemProductNamePtr = 0x1A;
constexpr int kivOemProductRevPtr = 0x1E;
// Mode information block.
constexpr int kivModeAttributes = 0x00;
constexpr int kivWinAAttributes = 0x02;
constexpr int kivWinBAttributes = 0x03;
constexpr int kivWinGranularity = 0x04;
constexpr int kivWinSize = 0x06;
constexpr int kivWinASegment = 0x08;
constexpr int kivWinBSegment = 0x0A;
constexpr int kivWinFuncPtr = 0x0C;
constexpr int kivBytesPerScanLine = 0x10;
constexpr int kivXResolution = 0x12;
constexpr int kivYResolution = 0x14;
constexpr int kivXCharSize = 0x16;
constexpr int kivYCharSize = 0x17;
constexpr int kivNumberOfPlanes = 0x18;
constexpr int kivBitsPerPixel = 0x19;
constexpr int kivNumberOfBanks = 0x1A;
constexpr int kivMemoryModel = 0x1B;
constexpr int kivBankSize = 0x1C;
constexpr int kivNumberOfImagePages = 0x1D;
constexpr int kivPhysBasePtr = 0x28;
constexpr int kivOffScreenMemOffset = 0x2C;
constexpr int kivOffScreenMemSize = 0x30;

constexpr dword kivMODE_SUPPORTED = 0x01;
constexpr dword kivMODE_COLOUR = 0x08;
constexpr dword kivMODE_GRAPHICS = 0x10;
constexpr dword kivMODE_LINEAR = 0x80;
constexpr dword kivPACKED_PIXEL = 4;
constexpr dword kivWIN_EXISTS = 0x01;
constexpr dword kivWIN_READABLE = 0x02;
constexpr dword kivWIN_WRITABLE = 0x04;

dword Byte(const unsigned char* block, int at) {
    return block[at];
}
dword Word(const unsigned char* block, int at) {
    return block[at] | dword{block[at + 1]} << 8;
}
dword Dword(const unsigned char* block, int at) {
    return Word(block, at) | Word(block, at + 2) << 16;
}
// A real-mode far pointer of the BIOS blocks, printed as the pointer it is.
void* Pointer(const unsigned char* block, int at) {
    return reinterpret_cast<void*>(std::uintptr_t{Dword(block, at)});
}
unsigned char* Linear(dword address) {
    return reinterpret_cast<unsigned char*>(std::uintptr_t{address});
}

bool Readable(dword attributes) {
    return (attributes & kivWIN_EXISTS) && (attributes & kivWIN_READABLE);
}
bool Writable(dword attributes) {
    return (attributes & kivWIN_EXISTS) && (attributes & kivWIN_WRITABLE);
}

const char* YesNo(bool flag) {
    return flag ? "YES" : "NO";
}

// Below 0 becomes 0; beyond the last column or row becomes it.
dword Clamp(sdword v, dword max) {
    const dword u = v < 0 ? 0 : static_cast<dword>(v);
    return u > max ? max : u;
}

dword Hundredths(const dostime_t& t) {
    return ((t.hour * 60u + t.minute) * 60u + t.second) * 100u + t.hsecond;
}

// Fills `bytes` (a multiple of 4) with the 32-bit pattern, at the speed of the C library's fill
// when the pattern is one byte repeated, as it is for every colour from 0 to 255.
void FillWithPattern(unsigned char* to, dword pattern, dword bytes) {
    const unsigned char low = static_cast<unsigned char>(pattern);
    if (pattern == low * 0x01010101u) {
        MemSet(to, low, bytes);
        return;
    }
    for (dword at = 0; at + 4 <= bytes; at += 4)
        std::memcpy(to + at, &pattern, 4);
}

void ClearRegs(REGS* regs, SREGS* sregs) {
    MemSet(regs, static_cast<unsigned char>(0), sizeof *regs);
    if (sregs) MemSet(sregs, static_cast<unsigned char>(0), sizeof *sregs);
}

} // namespace

// ---- Birth and death ----

TVesaDriver::TVesaDriver() : TVideoDriver("KIV v2.0 Video Driver (VESA v1.2+)") {
    Construct(3, true);
}

TVesaDriver::TVesaDriver(dword mode, bool flag)
    : TVideoDriver("KIV v2.0 Video Driver (VESA v1.2+)") {
    Construct(mode > kivNUMBER_OF_MODES - 1 ? kivNUMBER_OF_MODES - 1 : mode, flag);
}

void TVesaDriver::Construct(dword mode, bool flag) {
    std::atexit(RemoveTheVesaDriver);
    inDebugMode = true;
    inMouseDrawMode = false;
    inGraphicsMode = false;
    theOldMode = theMode = 0;
    theWidth = theHeight = theColors = thePixelSize = 0;
    theMaxX = theMaxY = theMaxColor = 0;
    theSpeed = 0;
    inBankSwitchMode = true;
    isFastCard = false;
    theReadWindow = theWriteWindow = 0;
    sameWindow = true;
    theReadBank = theWriteBank = kivNO_BANK;
    videoReadAddr = videoWriteAddr = kivTEXT_SCREEN;
    videoReadMask = videoWriteMask = kivTEXT_SCREEN + kivTEXT_CELLS;
    MemSet(infoBlock, static_cast<unsigned char>(0), sizeof infoBlock);
    MemSet(modeBlock, static_cast<unsigned char>(0), sizeof modeBlock);
    ClearRegs(&regs, &sregs);
    theLogicalWidth = 80;
    theLogicalHeight = 25;
    theMemoryInBytes = kivTEXT_CELLS;
    theMemoryInKb = 2;
    theBankSize = kivTEXT_CELLS;
    theNumberOfBanks = theNumberOfPages = theNumberOfBanksPerPage = 1;
    theNumberOfRowsPerBank = theMaxRowPerBank = 0;
    theReadPageBank = theWritePageBank = theActivePage = theVisualPage = 0;
    // The text screen as the table describes it: 80 columns of 25 rows.
    theWidth = 80;
    theHeight = 25;
    theColors = 16;
    theMaxX = 79;
    theMaxY = 24;
    theMaxColor = 15;

    if (TheVideoDriver)
        TraceOut(kivTRACE_FATAL,
                 "An error has occurred while trying to create the TVesaDriver.~It could not be "
                 "created because another video driver already exists.~");
    if (!BiosIsInstalled())
        TraceOut(kivTRACE_FATAL,
                 "This program is not able to run correctly as you do not have~a graphics "
                 "card/driver that supports VESA v1.2 or greater.~~"
                 "Many cards without it in their BIOS gain it from a VESA BIOS extension~"
                 "driver, a small resident program from the card's maker or a shareware~"
                 "author: install one, then run this program again.~~");
    theOldMode = GetVesaMode();
    if (!SetMode(mode, flag))
        TraceOut(kivTRACE_FATAL,
                 "Although your graphics card does support VESA v1.2 or greater,~your graphics "
                 "card does not support the mode requested - vesa mode %x -~~",
                 VesaMode(mode));
    TheVideoDriver = this;
}

TVesaDriver::~TVesaDriver() {
    if (KivMode(theOldMode) != theMode) SetVesaMode(theOldMode);
    if (TheVideoDriver == this) TheVideoDriver = nullptr;
}

void RemoveTheVesaDriver() {
    if (TheVideoDriver) delete TheVideoDriver;
}

// ---- The mode table ----

dword TVesaDriver::VesaMode(dword mode) {
    if (mode > kivNUMBER_OF_MODES - 1) mode = kivNUMBER_OF_MODES - 1;
    return VesaModeData[mode].vesaMode;
}

dword TVesaDriver::KivMode(dword vesaMode) {
    for (dword mode = 0; mode < kivNUMBER_OF_MODES; ++mode)
        if (VesaModeData[mode].vesaMode == vesaMode) return mode;
    return 0;
}

// ---- Detection ----

bool TVesaDriver::BiosIsInstalled() {
    ClearRegs(&regs, &sregs);
    std::memcpy(infoBlock, "VBE2", 4);
    unsigned short selector = 0, segment = 0;
    if (!RM_Malloc(&selector, &segment, kivINFO_BLOCK_SIZE)) return false;
    unsigned char* transfer = Linear(dword{segment} * 16);
    MemCopy(transfer, infoBlock, kivINFO_BLOCK_SIZE);
    regs.w.di = 0;
    sregs.es = segment;
    regs.w.ax = kivVBE_CONTROLLER_INFO;
    RM_int86x(kivVIDEO_INT, &regs, &regs, &sregs);
    MemCopy(infoBlock, transfer, kivINFO_BLOCK_SIZE);
    RM_Free(selector);
    theInfoSegment = segment;
    if (regs.w.ax != kivVBE_OK || std::memcmp(infoBlock, "VESA", 4) != 0) return false;
    const dword version = Word(infoBlock, kivVbeVersion);
    TraceOut(kivTRACE_INFO, "~~>>>>> Vesa v%d.%d bios detected.~~", version >> 8, version & 0xFF);
    if (version < kivVBE_MIN_VERSION) return false;
    if (inDebugMode)
        TraceOut(kivTRACE_INFO,
                 ">>> Vesa 1.2+ information~Signature:         %.4s~OemVersion:        %x~"
                 "OemStringPtr:      %p~Capabilities:      %x~VideoModePtr:      %p~"
                 "TotalMemBlocks:    %d~~",
                 reinterpret_cast<const char*>(infoBlock + kivVbeSignature), version,
                 Pointer(infoBlock, kivOemStringPtr), Dword(infoBlock, kivCapabilities),
                 Pointer(infoBlock, kivVideoModePtr), Word(infoBlock, kivTotalMemory));
    if (inDebugMode && version >= kivVBE_2)
        TraceOut(kivTRACE_INFO,
                 ">>> Vesa 2.0 extra information~OemVendorName:     %p~OemSoftwareRev:    %d~"
                 "OemProductName:    %p~OemProductRev:     %d~~",
                 Pointer(infoBlock, kivOemVendorNamePtr), Word(infoBlock, kivOemSoftwareRev),
                 Pointer(infoBlock, kivOemProductNamePtr), Dword(infoBlock, kivOemProductRevPtr));
    return true;
}

bool TVesaDriver::ModeIsAvailable(dword mode) {
    if (mode > kivNUMBER_OF_MODES - 1) mode = kivNUMBER_OF_MODES - 1;
    const dword listPtr = Dword(infoBlock, kivVideoModePtr);
    const dword list = (listPtr >> 16) * 16 + (listPtr & 0xFFFF);
    // A VBE 2.0 BIOS may keep the list in the transfer block, which has been given back since;
    // its copy in infoBlock is still good, as far as it reaches.
    const dword transfer = theInfoSegment * 16;
    const bool inBlock = theInfoSegment && list >= transfer && list < transfer + kivINFO_BLOCK_SIZE;
    const unsigned char* at = inBlock ? infoBlock + (list - transfer) : Linear(list);
    const dword room = inBlock ? (kivINFO_BLOCK_SIZE - (list - transfer)) / 2 : kivMAX_LIST_ENTRIES;
    const KivModeInfo& wanted = VesaModeData[mode];
    for (dword i = 0; i < kivMAX_LIST_ENTRIES && i < room; ++i) {
        unsigned short entry;
        std::memcpy(&entry, at + 2 * i, sizeof entry);
        if (entry == kivLIST_END) break;
        if (inDebugMode)
            TraceOut(kivTRACE_INFO, "Checking validity of kiv mode %d (vesa mode %x)~",
                     KivMode(entry), entry);
        if (!GetModeInfo(KivMode(entry))) continue;
        const dword attributes = Word(modeBlock, kivModeAttributes);
        const char* failure = nullptr;
        bool wrongResolution = false;
        if (!(attributes & kivMODE_SUPPORTED))
            failure = "Failed because mode is not available~~";
        else if (!(attributes & kivMODE_COLOUR))
            failure = "Failed because mode is not color~~";
        else if (!(attributes & kivMODE_GRAPHICS))
            failure = "Failed because mode is not graphics~~";
        else if (Byte(modeBlock, kivMemoryModel) != kivPACKED_PIXEL)
            failure = "Failed because mode is not packed~~";
        else if (Byte(modeBlock, kivBitsPerPixel) != 8)
            failure = "Failed because mode is not 8-bits per pixel~~";
        else if (Byte(modeBlock, kivNumberOfPlanes) != 1)
            failure = "Failed because mode is planar~~";
        else if (Word(modeBlock, kivXResolution) != wanted.xres ||
                 Word(modeBlock, kivYResolution) != wanted.yres) {
            failure = "Failed because mode is not required resolution~~";
            wrongResolution = true;
        }
        if (failure) {
            TraceOut(kivTRACE_INFO, "%s", failure);
            if (wrongResolution)
                TraceOut(kivTRACE_INFO,
                         "modeBlock.XResolution==%d~modeBlock.YResolution==%d~"
                         "VesaModeData[%d].xres==%d~VesaModeData[%d].yres==%d~",
                         Word(modeBlock, kivXResolution), Word(modeBlock, kivYResolution), mode,
                         wanted.xres, mode, wanted.yres);
            continue;
        }
        if (inDebugMode) TraceOut(kivTRACE_INFO, "~Found valid Vesa mode %x~~", entry);
        return true;
    }
    return false;
}

bool TVesaDriver::GetModeInfo(dword mode) {
    unsigned short selector = 0, segment = 0;
    if (!RM_Malloc(&selector, &segment, kivMODE_BLOCK_SIZE)) {
        TraceOut(kivTRACE_ERROR,
                 "In-> TVesaDriver.GetModeInfo()~Could not allocate real-mode memory block~");
        return false;
    }
    const dword vesaMode = VesaMode(mode);
    ClearRegs(&regs, &sregs);
    regs.w.di = 0;
    regs.w.ax = kivVBE_MODE_INFO;
    regs.w.cx = static_cast<unsigned short>(vesaMode);
    sregs.es = segment;
    RM_int86x(kivVIDEO_INT, &regs, &regs, &sregs);
    MemCopy(modeBlock, Linear(dword{segment} * 16), kivMODE_BLOCK_SIZE);
    RM_Free(selector);
    if (regs.w.ax != kivVBE_OK) return false;
    if (Word(modeBlock, kivWinGranularity) == 0) modeBlock[kivWinGranularity] = 64;
    const dword version = Word(infoBlock, kivVbeVersion);
    const dword attributes = Word(modeBlock, kivModeAttributes);
    if (inDebugMode)
        TraceOut(
            kivTRACE_INFO,
            "~~VBE %d.%d (mode %x) mode information~ModeAttributes:         %x %s~"
            "WinAAttributes:         %x~WinBAttributes:         %x~WinGranularity:         %d~"
            "WinSize:                %d~WinASegment:            %x~WinBSegment:            %x~"
            "WinFuncPtr:             %p~BytesPerScanLine:       %d~XResolution:            %d~"
            "YResolution:            %d~XCharSize:              %d~YCharSize:              %d~"
            "NumberOfPlanes:         %d~BitsPerPixel:           %d~NumberOfBanks:          %d~"
            "MemoryModel:            %d~BankSize:               %d~NumberOfImagePages:     %d~~",
            version >> 8, version & 0xFF, vesaMode, attributes,
            (attributes & kivMODE_LINEAR) ? "(Linear Frame Buffer available)" : "",
            Byte(modeBlock, kivWinAAttributes), Byte(modeBlock, kivWinBAttributes),
            Word(modeBlock, kivWinGranularity), Word(modeBlock, kivWinSize),
            Word(modeBlock, kivWinASegment), Word(modeBlock, kivWinBSegment),
            Pointer(modeBlock, kivWinFuncPtr), Word(modeBlock, kivBytesPerScanLine),
            Word(modeBlock, kivXResolution), Word(modeBlock, kivYResolution),
            Byte(modeBlock, kivXCharSize), Byte(modeBlock, kivYCharSize),
            Byte(modeBlock, kivNumberOfPlanes), Byte(modeBlock, kivBitsPerPixel),
            Byte(modeBlock, kivNumberOfBanks), Byte(modeBlock, kivMemoryModel),
            Byte(modeBlock, kivBankSize), Byte(modeBlock, kivNumberOfImagePages));
    if (inDebugMode && version >= kivVBE_2)
        TraceOut(kivTRACE_INFO,
                 "VBE 2.0+ (mode %x) extra mode information~PhysBasePtr:            %p~"
                 "OffScreenMemOffset:     %p~OffScreenMemSize:       %p~~",
                 vesaMode, Pointer(modeBlock, kivPhysBasePtr),
                 Pointer(modeBlock, kivOffScreenMemOffset),
                 reinterpret_cast<void*>(std::uintptr_t{Word(modeBlock, kivOffScreenMemSize)}));
    return true;
}

dword TVesaDriver::GetVesaMode() {
    ClearRegs(&regs, &sregs);
    regs.w.ax = kivVBE_GET_MODE;
    RM_int86(kivVIDEO_INT, &regs, &regs);
    if (regs.w.ax == kivVBE_OK) return regs.w.bx;
    if (inDebugMode) TraceOut(kivTRACE_ERROR, "Could not get current vesa video mode~");
    return 0;
}

dword TVesaDriver::SetVesaMode(dword vesaMode) {
    ClearRegs(&regs, &sregs);
    regs.w.ax = kivVBE_SET_MODE;
    regs.w.bx = static_cast<unsigned short>(vesaMode);
    RM_int86(kivVIDEO_INT, &regs, &regs);
    if (regs.w.ax == kivVBE_OK) return regs.w.bx;
    if (inDebugMode) TraceOut(kivTRACE_ERROR, "Could not get current vesa video mode~");
    return 0;
}

// ---- Setting a mode ----

bool TVesaDriver::SetMode(dword mode, bool flag) {
    if (mode > kivNUMBER_OF_MODES - 1) mode = kivNUMBER_OF_MODES - 1;
    const dword v = VesaMode(mode);
    if (!ModeIsAvailable(mode)) return false;
    if (inDebugMode)
        TraceOut(kivTRACE_INFO, "About to set video mode to kiv_mode: %d, vesa_mode: %x~", mode, v);
    ClearRegs(&regs, nullptr);
    regs.w.ax = kivVBE_SET_MODE;
    regs.w.bx = static_cast<unsigned short>(flag ? v : v | kivVBE_KEEP_MEMORY);
    RM_int86(kivVIDEO_INT, &regs, &regs);
    if (regs.w.ax != kivVBE_OK) {
        if (inDebugMode)
            TraceOut(kivTRACE_WARNING, "~NOTICE: Could not set bank-switched vesa mode %x~~", v);
        return false;
    }
    TakeModeGeometry(mode);
    DeriveBanks();
    ChooseWindows();
    SetScanLine();
    DerivePages();
    if (inDebugMode)
        TraceOut(kivTRACE_INFO,
                 "Mode has been set to kiv_mode: %d, vesa_mode: %x~~theWidth         == %d~"
                 "theHeight        == %d~theLogicalWidth  == %d~theLogicalHeight == %d~"
                 "inGraphicsMode   == %s~inBankSwitchMode == %s~~",
                 theMode, v, theWidth, theHeight, theLogicalWidth, theLogicalHeight,
                 YesNo(inGraphicsMode), YesNo(inBankSwitchMode));
    if (theSpeed == 0) {
        theSpeed = GetVesaSpeed();
        isFastCard = theSpeed > kivFAST_CARD_FPS;
    }
    Delay(kivMODE_SET_DELAY_MS);
    return true;
}

void TVesaDriver::TakeModeGeometry(dword mode) {
    const KivModeInfo& row = VesaModeData[mode];
    theMode = mode;
    theWidth = row.xres;
    theHeight = row.yres;
    theColors = row.colors;
    theMaxX = theWidth - 1;
    theMaxY = theHeight - 1;
    theMaxColor = theColors - 1;
    inGraphicsMode = mode >= kivFIRST_GRAPHICS_MODE;
}

void TVesaDriver::DeriveBanks() {
    // TotalMemory counts 64 KB blocks whatever the window granularity, so the memory is reckoned
    // in those blocks and the banks from it: a card with small banks then has all its memory.
    thePixelSize = Byte(modeBlock, kivBitsPerPixel);
    const dword blocks = Word(infoBlock, kivTotalMemory);
    theBankSize = Word(modeBlock, kivWinGranularity) * 1024;
    theMemoryInBytes = blocks * kivBLOCK_BYTES;
    if (thePixelSize == 0) thePixelSize = 8;
    if (theBankSize == 0) theBankSize = 65536;
    if (theMemoryInBytes == 0) theMemoryInBytes = 1048576;
    theNumberOfBanks = theMemoryInBytes / theBankSize;
    theMemoryInKb = theMemoryInBytes / 1024;
    theBankShift = 0;
    if ((theBankSize & (theBankSize - 1)) == 0)
        while ((dword{1} << theBankShift) < theBankSize)
            ++theBankShift;
    if (inDebugMode)
        TraceOut(kivTRACE_INFO,
                 "~~--- kiv 2.0 internal information~~theMode      = %d~theWidth     = %d~"
                 "theHeight    = %d~theColors    = %d~theMaxX      = %d~theMaxY      = %d~"
                 "theMaxColor  = %d~thePixelSize = %d~theNumberOfBanks == %d~"
                 "theBankSize      == %d bytes~theMemoryInKb    == %d Kb~"
                 "theMemoryInBytes == %d bytes~~",
                 theMode, theWidth, theHeight, theColors, theMaxX, theMaxY, theMaxColor,
                 thePixelSize, theNumberOfBanks, theBankSize, theMemoryInKb, theMemoryInBytes);
}

void TVesaDriver::ChooseWindows() {
    const dword winA = Byte(modeBlock, kivWinAAttributes);
    const dword winB = Byte(modeBlock, kivWinBAttributes);
    const dword segA = Word(modeBlock, kivWinASegment);
    const dword segB = Word(modeBlock, kivWinBSegment);
    if (Readable(winA))
        theReadWindow = 0;
    else if (Readable(winB))
        theReadWindow = 1;
    else if (segA)
        theReadWindow = 0;
    else if (segB)
        theReadWindow = 1;
    else
        TraceOut(kivTRACE_FATAL, "ERROR: Could not figure out a read window~");
    if (Writable(winB))
        theWriteWindow = 1;
    else if (Writable(winA))
        theWriteWindow = 0;
    else
        theWriteWindow = theReadWindow;
    sameWindow = theReadWindow == theWriteWindow;
    if (inDebugMode) {
        TraceOut(kivTRACE_INFO, theWriteWindow ? "~Write Window is set to Window B~"
                                               : "~Write Window is set to Window A~");
        TraceOut(kivTRACE_INFO, theReadWindow ? "Read Window is set to Window B~~"
                                              : "Read Window is set to Window A~~");
    }
    videoReadAddr = (theReadWindow ? segB : segA) * 16;
    videoWriteAddr = (theWriteWindow ? segB : segA) * 16;
    videoReadMask = videoReadAddr + theBankSize - 1;
    videoWriteMask = videoWriteAddr + theBankSize - 1;
    // The BIOS put both windows back at the start of video memory.
    theReadBank = theWriteBank = kivNO_BANK;
}

void TVesaDriver::SetScanLine() {
    ClearRegs(&regs, nullptr);
    regs.w.ax = kivVBE_SCAN_LINE;
    regs.w.bx = 0;
    regs.w.cx = kivSCAN_LINE;
    RM_int86(kivVIDEO_INT, &regs, &regs);
    if (regs.w.ax == kivVBE_OK) {
        theLogicalWidth = kivSCAN_LINE;
        theLogicalHeight = theMemoryInBytes / kivSCAN_LINE;
    } else {
        if (inDebugMode)
            TraceOut(kivTRACE_WARNING, "~NOTICE: Could not set virtual scan line to 1024 pixels~");
        theLogicalWidth = theWidth;
        theLogicalHeight = theHeight;
    }
    if (theLogicalHeight > kivMAX_LOGICAL_HEIGHT) theLogicalHeight = kivMAX_LOGICAL_HEIGHT;
}

void TVesaDriver::DerivePages() {
    const dword pageBytes = theLogicalWidth * theHeight;
    const dword banksAPageNeeds = (pageBytes + theBankSize - 1) / theBankSize;
    theNumberOfPages = theMemoryInBytes / pageBytes;
    theNumberOfBanksPerPage =
        theNumberOfPages ? theNumberOfBanks / theNumberOfPages : banksAPageNeeds;
    // A page is made of whole banks. Where an even share of the banks falls short of the page
    // (640 x 400 on 2 MB: 5 pages of 6 banks, 384 lines of the 400), each page takes the banks
    // it needs and fewer pages fit, so no two pages share a line.
    if (theNumberOfBanksPerPage < banksAPageNeeds) {
        theNumberOfBanksPerPage = banksAPageNeeds;
        theNumberOfPages = theNumberOfBanks / banksAPageNeeds;
    }
    // Less memory than one screen as reckoned, yet the BIOS set the mode: one page, the banks
    // it spans.
    if (theNumberOfPages == 0) theNumberOfPages = 1;
    theReadPageBank = theWritePageBank = theActivePage = theVisualPage = 0;
    theNumberOfRowsPerBank = theBankSize / theLogicalWidth;
    theMaxRowPerBank = theNumberOfRowsPerBank - 1;
    if (inDebugMode)
        TraceOut(kivTRACE_INFO,
                 "~videoReadAddr    == %x~videoWriteAddr   == %x~videoReadMask    == %x~"
                 "videoWriteMask   == %x~theNumberOfPages == %d~theNumberOfBanksPerPage == %d~"
                 "theNumberOfRowsPerBank  == %d~theMaxRowPerBank == %d~~",
                 videoReadAddr, videoWriteAddr, videoReadMask, videoWriteMask, theNumberOfPages,
                 theNumberOfBanksPerPage, theNumberOfRowsPerBank, theMaxRowPerBank);
}

// ---- Banks ----

bool TVesaDriver::SetReadBank(dword bank) {
    if (bank == theReadBank) return false;
    if (!MoveWindow(theReadWindow, bank)) {
        if (inDebugMode)
            TraceOut(kivTRACE_WARNING, "WARNING: could not set read bank to bank #%d~", bank);
        return false;
    }
    theReadBank = bank;
    if (sameWindow) theWriteBank = bank;
    return true;
}

bool TVesaDriver::SetWriteBank(dword bank) {
    if (bank == theWriteBank) return false;
    if (!MoveWindow(theWriteWindow, bank)) {
        if (inDebugMode)
            TraceOut(kivTRACE_WARNING, "WARNING: could not set write bank to bank %d~", bank);
        return false;
    }
    theWriteBank = bank;
    if (sameWindow) theReadBank = bank;
    return true;
}

// Window control, set position (BH = 0), straight from protected mode.
bool TVesaDriver::MoveWindow(dword window, dword bank) {
    regs.w.ax = kivVBE_WINDOW;
    regs.w.bx = static_cast<unsigned short>(window);
    regs.w.dx = static_cast<unsigned short>(bank);
    int386(kivVIDEO_INT, &regs, &regs);
    return regs.w.ax == kivVBE_OK;
}

unsigned char* TVesaDriver::WriteWindow() const {
    return Linear(videoWriteAddr);
}

unsigned char* TVesaDriver::ReadWindow() const {
    return Linear(videoReadAddr);
}

// Fills `count` bytes of video memory from `offset`, a bank at a time: with the 1024-byte scan
// line a span never crosses a bank, with a narrower one it may.
bool TVesaDriver::FillSpan(dword offset, dword count, dword colour) {
    while (count) {
        const dword in = InBank(offset);
        const dword run = count < theBankSize - in ? count : theBankSize - in;
        if (!MapWrite(BankOf(offset))) return false;
        MemSet(WriteWindow() + in, static_cast<unsigned char>(colour), run);
        offset += run;
        count -= run;
    }
    return true;
}

bool TVesaDriver::CopySpan(dword offset, dword count, unsigned char* buffer, bool toScreen) {
    while (count) {
        const dword in = InBank(offset);
        const dword run = count < theBankSize - in ? count : theBankSize - in;
        if (toScreen) {
            if (!MapWrite(BankOf(offset))) return false;
            MemCopy(WriteWindow() + in, buffer, run);
        } else {
            if (!MapRead(BankOf(offset))) return false;
            MemCopy(buffer, ReadWindow() + in, run);
        }
        offset += run;
        count -= run;
        buffer += run;
    }
    return true;
}

// ---- Drawing ----

bool TVesaDriver::Clear(dword colour) {
    const dword pattern = colour * 0x01010101u;
    const dword last = theWritePageBank + theNumberOfBanksPerPage;
    for (dword bank = theWritePageBank; bank < last; ++bank) {
        if (!MapWrite(bank)) return false;
        FillWithPattern(WriteWindow(), pattern, theBankSize);
    }
    return true;
}

bool TVesaDriver::PutPixel(sdword x, sdword y, dword colour) {
    const dword offset = WriteOffsetOf(Clamp(x, theMaxX), Clamp(y, theMaxY));
    // The common case, kept free of calls: the pixel's bank is mapped already.
    if (theBankShift && offset >> theBankShift == theWriteBank) {
        WriteWindow()[offset & (theBankSize - 1)] = static_cast<unsigned char>(colour);
        return true;
    }
    return PutByte(offset, colour);
}

// Kept out of line, so that PutPixel's common case needs no stack frame.
__attribute__((noinline)) bool TVesaDriver::PutByte(dword offset, dword colour) {
    if (!MapWrite(BankOf(offset))) return false;
    WriteWindow()[InBank(offset)] = static_cast<unsigned char>(colour);
    return true;
}

dword TVesaDriver::GetPixel(sdword x, sdword y) {
    const dword offset = ReadOffsetOf(Clamp(x, theMaxX), Clamp(y, theMaxY));
    if (!MapRead(BankOf(offset))) return 0xFFFF;
    return ReadWindow()[InBank(offset)];
}

bool TVesaDriver::PutLine(sdword, sdword, sdword, sdword, dword) {
    return false;
}

bool TVesaDriver::PutVLine(sdword y1, sdword y2, sdword x, dword colour) {
    if (y1 > y2) std::swap(y1, y2);
    const dword column = Clamp(x, theMaxX);
    const dword last = Clamp(y2, theMaxY);
    for (dword row = Clamp(y1, theMaxY); row <= last; ++row)
        if (!PutByte(WriteOffsetOf(column, row), colour)) return false;
    return true;
}

bool TVesaDriver::PutHLine(sdword x1, sdword x2, sdword y, dword colour) {
    if (x1 > x2) std::swap(x1, x2);
    const dword from = Clamp(x1, theMaxX);
    return FillSpan(WriteOffsetOf(from, Clamp(y, theMaxY)), Clamp(x2, theMaxX) - from + 1, colour);
}

bool TVesaDriver::PutRect(sdword x1, sdword y1, sdword x2, sdword y2, dword colour) {
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    const dword left = Clamp(x1, theMaxX), right = Clamp(x2, theMaxX);
    const dword top = Clamp(y1, theMaxY), bottom = Clamp(y2, theMaxY);
    if (!PutHLine(left, right, top, colour)) return false;
    for (dword row = top; row <= bottom; ++row)
        if (!PutByte(WriteOffsetOf(left, row), colour) ||
            !PutByte(WriteOffsetOf(right, row), colour))
            return false;
    return PutHLine(left, right, bottom, colour);
}

bool TVesaDriver::PutFilledRect(sdword x1, sdword y1, sdword x2, sdword y2, dword colour) {
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    const dword left = Clamp(x1, theMaxX);
    const dword count = Clamp(x2, theMaxX) - left + 1;
    const dword last = Clamp(y2, theMaxY);
    for (dword row = Clamp(y1, theMaxY); row <= last; ++row)
        if (!FillSpan(WriteOffsetOf(left, row), count, colour)) return false;
    return true;
}

// Copies the rectangle between the screen and `buffer`, whose pixel (x - originX, y - originY)
// belongs to screen pixel (x, y). Clipped to the screen and to the buffer on every side.
bool TVesaDriver::CopyRect(sdword x1, sdword y1, sdword x2, sdword y2, TVBuffer* buffer,
                           sdword originX, sdword originY, bool toScreen) {
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    if (!buffer->PtrOf(0, 0)) return false; // an empty buffer has nothing to give or take
    std::int64_t first = x1 < 0 ? 0 : x1;
    std::int64_t last = x2 > std::int64_t{theMaxX} ? std::int64_t{theMaxX} : x2;
    std::int64_t top = y1 < 0 ? 0 : y1;
    std::int64_t bottom = y2 > std::int64_t{theMaxY} ? std::int64_t{theMaxY} : y2;
    // The buffer's own extent in screen coordinates.
    if (first < originX) first = originX;
    if (top < originY) top = originY;
    if (last > std::int64_t{originX} + buffer->MaxX())
        last = std::int64_t{originX} + buffer->MaxX();
    if (bottom > std::int64_t{originY} + buffer->MaxY())
        bottom = std::int64_t{originY} + buffer->MaxY();
    if (first > last || top > bottom) return true; // nothing of it on the screen
    const dword count = static_cast<dword>(last - first + 1);
    unsigned char* at =
        buffer->PtrOf(static_cast<dword>(first - originX), static_cast<dword>(top - originY));
    for (std::int64_t row = top; row <= bottom; ++row) {
        const dword x = static_cast<dword>(first), y = static_cast<dword>(row);
        if (!CopySpan(toScreen ? WriteOffsetOf(x, y) : ReadOffsetOf(x, y), count, at, toScreen))
            return false;
        at += buffer->Width();
    }
    return true;
}

bool TVesaDriver::PutBuffer(sdword x1, sdword y1, sdword x2, sdword y2, TVBuffer* src) {
    if (!src) {
        TraceOut(kivTRACE_WARNING,
                 "WARNING: Attempting to call TVesaDriver::PutBuffer when the buffer is NULL~");
        return false;
    }
    return CopyRect(x1, y1, x2, y2, src, 0, 0, true);
}

bool TVesaDriver::GetBuffer(sdword x1, sdword y1, sdword x2, sdword y2, TVBuffer* dest) {
    if (!dest) {
        TraceOut(kivTRACE_WARNING,
                 "WARNING: Attempting to call TVesaDriver::GetBuffer when the buffer is NULL~");
        return false;
    }
    return CopyRect(x1, y1, x2, y2, dest, 0, 0, false);
}

TVBuffer* TVesaDriver::GetBuffer(sdword x1, sdword y1, sdword x2, sdword y2) {
    const std::int64_t w = std::int64_t{x2} - x1 + 1;
    const std::int64_t h = std::int64_t{y2} - y1 + 1;
    if (w <= 0 || h <= 0 || w > 0xFFFFFFFF || h > 0xFFFFFFFF) return nullptr;
    TVBuffer* buffer = new TVBuffer("new vbuffer", static_cast<dword>(w), static_cast<dword>(h));
    if (!buffer) return nullptr;
    if (!buffer->PtrOf(0, 0)) {
        delete buffer;
        return nullptr;
    }
    // The rectangle's top-left pixel goes to the buffer's (0, 0). Pixels of a rectangle that
    // lie off the screen have nothing to copy and keep whatever the new block held.
    if (!CopyRect(x1, y1, x2, y2, buffer, x1, y1, false)) {
        delete buffer;
        return nullptr;
    }
    return buffer;
}

dword TVesaDriver::PutText(sdword, sdword y, dword foreground, dword background, const char* format,
                           ...) {
    char text[kivTEXT_AREA_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const unsigned short attribute =
        static_cast<unsigned short>(((background & 15) * 16 + (foreground & 15)) << 8);
    // The memory the write address describes: the text screen's cells, or in a graphics mode
    // the window. Nothing is written outside it.
    const std::int64_t room =
        inGraphicsMode ? std::int64_t{theBankSize} : std::int64_t{theWidth} * theHeight * 2;
    unsigned char* screen = WriteWindow();
    std::int64_t row = y;
    dword column = 0;
    dword breaks = 0;
    for (const char* c = text; *c; ++c) {
        if (*c == '~' && column != theWidth) {
            row = row == theMaxY ? 0 : row + 1;
            column = 0;
            ++breaks;
            continue;
        }
        const std::int64_t at = row * theWidth * 2 + std::int64_t{column} * 2;
        if (at >= 0 && at + 2 <= room) {
            const unsigned short cell =
                static_cast<unsigned short>(attribute | static_cast<unsigned char>(*c));
            std::memcpy(screen + at, &cell, sizeof cell);
        }
        ++column;
    }
    return breaks;
}

// ---- Pages ----

bool TVesaDriver::SetActivePage(dword page) {
    if (page >= theNumberOfPages) return false;
    theActivePage = page;
    theWritePageBank = page * theNumberOfBanksPerPage;
    if (sameWindow) theReadPageBank = theWritePageBank;
    return true;
}

bool TVesaDriver::SetVisualPage(dword page) {
    if (page >= theNumberOfPages) return false;
    // The display starts where the page's first bank does, so the page shown is the page whose
    // banks SetActivePage names.
    const std::uint64_t start = std::uint64_t{page} * theNumberOfBanksPerPage * theBankSize;
    regs.w.ax = kivVBE_DISPLAY_START;
    regs.w.bx = isFastCard ? kivVBE_START_IN_RETRACE : 0;
    regs.w.cx = static_cast<unsigned short>(start % theLogicalWidth);
    regs.w.dx = static_cast<unsigned short>(start / theLogicalWidth);
    int386(kivVIDEO_INT, &regs, &regs);
    if (regs.w.ax != kivVBE_OK) {
        if (inDebugMode)
            TraceOut(kivTRACE_WARNING, "WARNING: Could not set visual page to page #%d", page);
        return false;
    }
    theVisualPage = page;
    return true;
}

bool TVesaDriver::PageFlip() {
    if (theActivePage == theVisualPage) return false;
    theActivePage = (theActivePage + 1) % theNumberOfPages;
    theVisualPage = (theVisualPage + 1) % theNumberOfPages;
    const bool active = SetActivePage(theActivePage);
    const bool visual = SetVisualPage(theVisualPage);
    return active && visual;
}

void TVesaDriver::WaitForRetrace() {
    while (inp(kivINPUT_STATUS_1) & kivVERTICAL_RETRACE) {
    }
    while (!(inp(kivINPUT_STATUS_1) & kivVERTICAL_RETRACE)) {
    }
}

dword TVesaDriver::GetVesaSpeed() {
    dostime_t start, end;
    _dos_gettime(&start);
    if (inDebugMode)
        TraceOut(kivTRACE_INFO, "Started  : %.2d:%.2d:%.2d.%.2d~", start.hour, start.minute,
                 start.second, start.hsecond);
    for (dword bank = 0; bank < theNumberOfBanks; ++bank) {
        SetWriteBank(bank);
        FillWithPattern(WriteWindow(), 0, theBankSize);
    }
    _dos_gettime(&end);
    const dword frames = theNumberOfBanks / theNumberOfBanksPerPage;
    const dword elapsed = ElapsedHundredths(start, end);
    const dword speed = SpeedOf(frames, start, end);
    if (inDebugMode)
        TraceOut(kivTRACE_INFO,
                 "Finished : %.2d:%.2d:%.2d.%.2d~Time Diff: %s  (%d hseconds)~"
                 "Vesa clocked at %d frames per second~",
                 end.hour, end.minute, end.second, end.hsecond, TimingString(&start, &end), elapsed,
                 speed);
    return speed;
}

dword TVesaDriver::ElapsedHundredths(const dostime_t& start, const dostime_t& end) {
    const dword from = Hundredths(start), to = Hundredths(end);
    return to >= from ? to - from : to + kivHUNDREDTHS_PER_DAY - from;
}

dword TVesaDriver::SpeedOf(dword frames, const dostime_t& start, const dostime_t& end) {
    const dword elapsed = ElapsedHundredths(start, end);
    return frames * 100 / (elapsed ? elapsed : 1);
}
