"""Reading the machine's snapshots (8-bit palettized PNGs) and sound recordings (WAV) back, so
that the browser build's files can be compared with the native build's exactly."""
import struct
import wave
import zlib


def read_indexed_png(data):
    """(width, height, palette bytes, pixel indices) of an 8-bit palettized PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    position, width, height, palette, compressed = 8, 0, 0, b"", b""
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if zlib.crc32(kind + body) != struct.unpack(">I", data[position + 8 + length:
                                                           position + 12 + length])[0]:
            raise ValueError(f"the {kind!r} chunk's CRC is wrong")
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if (depth, colour) != (8, 3):
                raise ValueError("not an 8-bit palettized PNG")
        elif kind == b"PLTE":
            palette = body
        elif kind == b"IDAT":
            compressed += body
        position += 12 + length
    raw = zlib.decompress(compressed)
    return width, height, palette, unfilter(raw, width, height)


def unfilter(raw, width, height):
    """The pixel rows of PNG image data, each row's filter undone (one byte a pixel)."""
    out = bytearray()
    previous = bytearray(width)
    for y in range(height):
        kind = raw[y * (width + 1)]
        row = bytearray(raw[y * (width + 1) + 1:(y + 1) * (width + 1)])
        for x in range(width if kind else 0):
            left = row[x - 1] if x else 0
            up = previous[x]
            corner = previous[x - 1] if x else 0
            if kind == 1:
                row[x] = (row[x] + left) & 0xFF
            elif kind == 2:
                row[x] = (row[x] + up) & 0xFF
            elif kind == 3:
                row[x] = (row[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                estimate = left + up - corner
                pa, pb, pc = abs(estimate - left), abs(estimate - up), abs(estimate - corner)
                pick = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                row[x] = (row[x] + pick) & 0xFF
        out += row
        previous = row
    return bytes(out)


def wav_samples(data):
    """(sample rate, samples as signed integers) of a mono 8- or 16-bit PCM WAV."""
    import io
    with wave.open(io.BytesIO(data)) as w:
        frames = w.readframes(w.getnframes())
        if w.getsampwidth() == 1:
            return w.getframerate(), [b - 128 for b in frames]
        count = len(frames) // 2
        return w.getframerate(), list(struct.unpack(f"<{count}h", frames))


def notes(rate, samples, longest_gap=500):
    """The tones in a recording as (frequency in Hz, seconds, start in seconds): runs of sign changes evenly
    spaced, no further apart than `longest_gap` samples. A steady level (the speaker switched on
    with no wave) and silence hold no sign change, so they part the notes; so does a change of
    pitch, even with no rest between (a late interrupt may shorten a rest to nothing)."""
    crossings = [i for i in range(1, len(samples))
                 if (samples[i - 1] < 0) != (samples[i] < 0) and samples[i - 1] != samples[i]]
    runs, run = [], crossings[:1]
    for before, at in zip(crossings, crossings[1:]):
        gap = at - before
        if gap > longest_gap or (len(run) > 1 and abs(gap - (run[1] - run[0])) > 2):
            runs.append(run)
            run = []
        run.append(at)
    runs.append(run)
    found = []
    for run in runs:
        if len(run) < 8:
            continue
        gaps = sorted(b - a for a, b in zip(run, run[1:]))
        found.append((rate / (2 * gaps[len(gaps) // 2]), (run[-1] - run[0]) / rate, run[0] / rate))
    return found
