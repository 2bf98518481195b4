#include "app/thumbnail.h"

#include "halyard/util/log.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace Brightwave {

namespace {

// The decoder's buffer is sized from the header, which a broken or hostile file sets at will; past
// this (about 50 MB of RGB after the decoder's own scaling) the icon is not decoded at all.
constexpr int64_t kMaxDecodedPixels = 4096 * 4096;

// Qualities tried in turn until the encoding is small enough; a 320 x 320 picture is far below the
// limit at the first.
constexpr int kQualities[] = {90, 75, 50};

using Handle = std::unique_ptr<void, int (*)(tjhandle)>;

struct Image {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<uint8_t> pixels;
};

bool LooksLikeJpeg(const std::vector<uint8_t>& body) {
    return body.size() >= 3 && body[0] == 0xFF && body[1] == 0xD8 && body[2] == 0xFF;
}

// The longest side brought to the limit, the aspect kept.
std::pair<int, int> FittedSize(int width, int height) {
    if (width <= kThumbnailMaxSide && height <= kThumbnailMaxSide)
        return {width, height};
    double scale = std::min(double(kThumbnailMaxSide) / width, double(kThumbnailMaxSide) / height);
    auto side = [scale](int n) { return std::clamp(int(std::lround(n * scale)), 1, kThumbnailMaxSide); };
    return {side(width), side(height)};
}

// The decoder's smallest scaling that still gives at least the target size, so that the rest is a
// shrink by area averaging, not an enlargement.
tjscalingfactor DecoderScale(int width, int height, int targetWidth, int targetHeight) {
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    tjscalingfactor best{1, 1};
    for (int i = 0; i < count; ++i) {
        const tjscalingfactor f = factors[i];
        if (f.num > f.denom || f.num * best.denom >= best.num * f.denom)
            continue;
        if (TJSCALED(width, f) >= targetWidth && TJSCALED(height, f) >= targetHeight)
            best = f;
    }
    return best;
}

// Each destination sample averages the source samples its span covers, weighted by the overlap.
struct Span {
    int first = 0;
    std::vector<float> weights;
};

std::vector<Span> AreaSpans(int source, int target) {
    std::vector<Span> spans(target);
    const double scale = double(source) / target;
    for (int d = 0; d < target; ++d) {
        const double begin = d * scale, end = (d + 1) * scale;
        Span& span = spans[d];
        span.first = int(begin);
        const int last = std::min(source, int(std::ceil(end)));
        for (int s = span.first; s < last; ++s)
            span.weights.push_back(float((std::min(end, s + 1.0) - std::max(begin, double(s))) / scale));
    }
    return spans;
}

Image Shrink(const Image& in, int width, int height) {
    const int c = in.channels;
    const auto columns = AreaSpans(in.width, width);
    const auto rows = AreaSpans(in.height, height);
    std::vector<float> narrowed(size_t(width) * in.height * c);
    for (int y = 0; y < in.height; ++y) {
        const uint8_t* src = in.pixels.data() + size_t(y) * in.width * c;
        float* dst = narrowed.data() + size_t(y) * width * c;
        for (int x = 0; x < width; ++x)
            for (int k = 0; k < c; ++k) {
                float sum = 0;
                for (size_t i = 0; i < columns[x].weights.size(); ++i)
                    sum += columns[x].weights[i] * src[size_t(columns[x].first + int(i)) * c + k];
                dst[size_t(x) * c + k] = sum;
            }
    }
    Image out{width, height, c, std::vector<uint8_t>(size_t(width) * height * c)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int k = 0; k < c; ++k) {
                float sum = 0;
                for (size_t i = 0; i < rows[y].weights.size(); ++i)
                    sum +=
                        rows[y].weights[i] * narrowed[(size_t(rows[y].first + int(i)) * width + x) * c + k];
                out.pixels[(size_t(y) * width + x) * c + k] =
                    static_cast<uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
            }
    return out;
}

std::optional<std::vector<uint8_t>> Encode(const Image& image, int quality) {
    Handle encoder(tjInitCompress(), tjDestroy);
    if (!encoder)
        return std::nullopt;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const bool gray = image.channels == 1;
    int rc = tjCompress2(encoder.get(), image.pixels.data(), image.width, 0, image.height,
                         gray ? TJPF_GRAY : TJPF_RGB, &buffer, &size, gray ? TJSAMP_GRAY : TJSAMP_420,
                         quality, TJFLAG_ACCURATEDCT);
    std::optional<std::vector<uint8_t>> out;
    if (rc == 0)
        out.emplace(buffer, buffer + size);
    tjFree(buffer);
    return out;
}

std::vector<uint8_t> AsItIs(std::vector<uint8_t> body, const std::string& why) {
    Halyard::Logf(3, "The icon {}; it is used as the thumbnail as it is", why);
    return body;
}

} // namespace

std::vector<uint8_t> FitThumbnail(std::vector<uint8_t> body) {
    if (!LooksLikeJpeg(body))
        return AsItIs(std::move(body), "is not a JPEG");
    Handle decoder(tjInitDecompress(), tjDestroy);
    if (!decoder)
        return AsItIs(std::move(body), "could not be decoded: " + std::string(tjGetErrorStr2(nullptr)));
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(decoder.get(), body.data(), body.size(), &width, &height, &subsampling,
                            &colorspace) != 0)
        return AsItIs(std::move(body),
                      "is not a readable JPEG (" + std::string(tjGetErrorStr2(decoder.get())) + ")");
    // A stream of tables alone, or one cut short before its frame header, has no picture.
    if (width <= 0 || height <= 0)
        return AsItIs(std::move(body), "is not a readable JPEG (no frame header)");
    if (width <= kThumbnailMaxSide && height <= kThumbnailMaxSide && body.size() < kThumbnailByteLimit)
        return body;
    // Turning CMYK into RGB needs the colour profile; a guess would change the colours.
    if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK)
        return AsItIs(std::move(body), "is a CMYK JPEG, which is not converted");

    const auto [targetWidth, targetHeight] = FittedSize(width, height);
    const tjscalingfactor scale = DecoderScale(width, height, targetWidth, targetHeight);
    const int decodedWidth = TJSCALED(width, scale), decodedHeight = TJSCALED(height, scale);
    if (int64_t(decodedWidth) * decodedHeight > kMaxDecodedPixels)
        return AsItIs(std::move(body), fmt::format("is {} x {} px, too large to decode", width, height));

    const bool gray = colorspace == TJCS_GRAY;
    Image image{decodedWidth, decodedHeight, gray ? 1 : 3, {}};
    image.pixels.resize(size_t(decodedWidth) * decodedHeight * image.channels);
    // A warning (a truncated scan, stray bytes) still leaves a whole picture; only a fatal error does not.
    if (tjDecompress2(decoder.get(), body.data(), body.size(), image.pixels.data(), decodedWidth, 0,
                      decodedHeight, gray ? TJPF_GRAY : TJPF_RGB,
                      TJFLAG_ACCURATEDCT | TJFLAG_LIMITSCANS) != 0 &&
        tjGetErrorCode(decoder.get()) == TJERR_FATAL)
        return AsItIs(std::move(body),
                      "could not be decoded (" + std::string(tjGetErrorStr2(decoder.get())) + ")");
    if (decodedWidth != targetWidth || decodedHeight != targetHeight)
        image = Shrink(image, targetWidth, targetHeight);

    for (int quality : kQualities) {
        auto fitted = Encode(image, quality);
        if (fitted && fitted->size() < kThumbnailByteLimit) {
            Halyard::Logf(2, "Fitted the icon ({} x {} px, {} bytes) to {} x {} px, {} bytes", width, height,
                          body.size(), targetWidth, targetHeight, fitted->size());
            return std::move(*fitted);
        }
    }
    return AsItIs(std::move(body),
                  fmt::format("could not be encoded in less than {} bytes", kThumbnailByteLimit));
}

} // namespace Brightwave
