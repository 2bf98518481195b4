#pragma once
// Test pictures made and read with TurboJPEG directly, independent of the code under test.

#include <turbojpeg.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace HalyardTest {

struct Picture {
    int width = 0;
    int height = 0;
    int colorspace = -1;
    std::vector<uint8_t> rgb; // decoded as RGB
};

using PixelFunction = std::function<void(int x, int y, uint8_t* pixel)>;

// pixelFormat TJPF_RGB, TJPF_GRAY or TJPF_CMYK; `paint` fills one pixel of that format.
inline std::vector<uint8_t> MakeJpeg(int width, int height, const PixelFunction& paint, int quality = 90,
                                     int pixelFormat = TJPF_RGB, int subsampling = TJSAMP_420) {
    const int size = tjPixelSize[pixelFormat];
    std::vector<uint8_t> pixels(size_t(width) * height * size);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            paint(x, y, &pixels[(size_t(y) * width + x) * size]);
    std::unique_ptr<void, int (*)(tjhandle)> encoder(tjInitCompress(), tjDestroy);
    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    if (tjCompress2(encoder.get(), pixels.data(), width, 0, height, pixelFormat, &buffer, &length,
                    subsampling, quality, 0) != 0)
        throw std::runtime_error(tjGetErrorStr2(encoder.get()));
    std::vector<uint8_t> out(buffer, buffer + length);
    tjFree(buffer);
    return out;
}

// Red rising left to right, green top to bottom: a wrong offset, stride or channel shows at once.
inline void Gradient(int width, int height, int x, int y, uint8_t* p) {
    p[0] = static_cast<uint8_t>(255 * x / (width - 1));
    p[1] = static_cast<uint8_t>(255 * y / (height - 1));
    p[2] = 128;
}

inline PixelFunction GradientOf(int width, int height) {
    return [width, height](int x, int y, uint8_t* p) { Gradient(width, height, x, y, p); };
}

// Pixels that do not compress: the largest JPEG for its size.
inline PixelFunction Noise(uint32_t seed, int channels = 3) {
    auto generator = std::make_shared<std::mt19937>(seed);
    return [generator, channels](int, int, uint8_t* p) {
        for (int k = 0; k < channels; ++k)
            p[k] = static_cast<uint8_t>((*generator)());
    };
}

inline Picture DecodeJpeg(const std::vector<uint8_t>& jpeg) {
    std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), tjDestroy);
    Picture picture;
    int subsampling = 0;
    if (tjDecompressHeader3(decoder.get(), jpeg.data(), jpeg.size(), &picture.width, &picture.height,
                            &subsampling, &picture.colorspace) != 0)
        throw std::runtime_error(tjGetErrorStr2(decoder.get()));
    picture.rgb.resize(size_t(picture.width) * picture.height * 3);
    if (tjDecompress2(decoder.get(), jpeg.data(), jpeg.size(), picture.rgb.data(), picture.width, 0,
                      picture.height, TJPF_RGB, 0) != 0)
        throw std::runtime_error(tjGetErrorStr2(decoder.get()));
    return picture;
}

} // namespace HalyardTest
