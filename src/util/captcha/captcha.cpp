/*
 * Draws a click captcha and later judges the clicks on it. Generate shuffles a fixed set of
 * characters, paints the first ones (targets, then decoys) on a noisy picture, notes a box per
 * target, and draws the targets again in order on a strip. The index in the shuffled list ties the
 * parts together: it is the key of the box, the place in the strip and the position of the click
 * that Check expects. ReadDots turns the client's JSON into the dots that Check takes. libvips
 * must be started before anything is drawn, so Generate does that first.
 */
#include "util/captcha/captcha.h"

#include <vips/vips8>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <random>

#include "util/base64.h"
#include "util/json.h"

namespace kiv::captcha {
namespace {

// Common characters that read well at small sizes.
constexpr std::array<std::string_view, 96> kChars = {
    "天", "地", "人", "和", "山", "水", "风", "云", "日", "月", "星", "光", "花", "草", "树", "林",
    "春", "夏", "秋", "冬", "东", "南", "西", "北", "金", "木", "火", "土", "石", "田", "禾", "米",
    "马", "牛", "羊", "鸟", "鱼", "龙", "虎", "兔", "红", "黄", "蓝", "绿", "白", "黑", "大", "小",
    "上", "下", "左", "右", "中", "前", "后", "里", "外", "高", "长", "方", "圆", "门", "车", "船",
    "书", "画", "笔", "纸", "茶", "酒", "饭", "菜", "果", "瓜", "豆", "麦", "海", "河", "湖", "江",
    "雨", "雪", "电", "雷", "家", "国", "城", "乡", "明", "亮", "美", "好", "乐", "笑", "心", "手"};

// The order is a preference: LocateFont takes the first file that exists and uses its index to
// pick the family name.
constexpr std::array<std::string_view, 4> kFontFiles = {
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
};

// Pango family names of the files above, in the same order.
constexpr std::array<std::string_view, 4> kFontFamilies = {
    "WenQuanYi Micro Hei", "WenQuanYi Zen Hei", "Noto Sans CJK SC", "Droid Sans Fallback"};

// The outcome of the first call is kept, so a failed start is reported to later callers too and is
// not tried again. Concurrent first callers wait in call_once until ok has been written.
Status InitVips() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = vips_init("kiv") == 0;
    // Every captcha is drawn from fresh random input: libvips' operation cache (100 operations,
    // up to 100 MB by default) would only keep the images of earlier ones.
    if (ok) vips_cache_set_max(0);
  });
  if (!ok) return Status::Error("验证码图片库初始化失败");
  return Status::Ok();
}

struct Font {
  std::string file;
  std::string family;
};

// Looks at the disk on each call. With the error_code overload a path that cannot be examined
// counts as absent instead of throwing.
std::optional<Font> LocateFont() {
  for (size_t i = 0; i < kFontFiles.size(); ++i) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(kFontFiles[i], ec)) {
      return Font{std::string(kFontFiles[i]), std::string(kFontFamilies[i])};
    }
  }
  return std::nullopt;
}

using Rng = std::mt19937_64;

int Uniform(Rng& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
double UniformReal(Rng& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

std::vector<double> RandomColour(Rng& rng, int lo, int hi) {
  return {double(Uniform(rng, lo, hi)), double(Uniform(rng, lo, hi)), double(Uniform(rng, lo, hi))};
}

// A soft two-colour gradient with noise, circles and lines: something to hide the glyphs in.
vips::VImage Background(Rng& rng, int w, int h, int shapes) {
  using vips::VImage;
  auto c1 = RandomColour(rng, 170, 240);
  auto c2 = RandomColour(rng, 170, 240);
  VImage xy = VImage::xyz(w, h);
  // t runs from 0 in the first column to 1 in the last; the max keeps a picture one pixel wide
  // from dividing by zero. A channel going from 170 to 240 is 205 halfway.
  VImage t = xy[0] / double(std::max(1, w - 1));
  std::vector<VImage> bands;
  for (int b = 0; b < 3; ++b) bands.push_back(t * (c2[b] - c1[b]) + c1[b]);
  VImage bg = VImage::bandjoin(bands);
  VImage noise = VImage::gaussnoise(w, h, VImage::option()->set("sigma", 12.0)->set("mean", 0.0));
  // The noise can push the sum outside 0 to 255, and the cast clips it. copy_memory then gives the
  // picture pixels of its own, which the draw calls below change in place.
  bg = (bg + noise)
           .cast(VIPS_FORMAT_UCHAR)
           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
           .copy_memory();
  for (int i = 0; i < shapes; ++i) {
    auto ink = RandomColour(rng, 90, 230);
    // Every third circle, beginning with the first, is only an outline. Centres may lie on the
    // border, so some circles are cut off.
    bg.draw_circle(ink, Uniform(rng, 0, w - 1), Uniform(rng, 0, h - 1), Uniform(rng, 2, 14),
                   VImage::option()->set("fill", i % 3 != 0));
  }
  // 40 shapes bring 12 lines, 8 shapes bring 4.
  for (int i = 0; i < shapes / 4 + 2; ++i) {
    auto ink = RandomColour(rng, 80, 200);
    bg.draw_line(ink, Uniform(rng, 0, w - 1), Uniform(rng, 0, h - 1), Uniform(rng, 0, w - 1),
                 Uniform(rng, 0, h - 1));
  }
  return bg;
}

// One character as an alpha mask, rotated and trimmed to its ink.
vips::VImage Glyph(const Font& font, std::string_view ch, int size, double angle) {
  using vips::VImage;
  std::string text(ch);
  // At the 72 dpi set below one point equals one pixel, so size is in pixels.
  std::string desc = font.family + " " + std::to_string(size);
  // The font is found by family through fontconfig: the files above live in the system's font
  // directories. (Passing "fontfile" makes libvips 8.14 keep a freed string as a table key.)
  VImage mask = VImage::text(text.c_str(), VImage::option()->set("font", desc.c_str())->set("dpi", 72));
  mask = mask.embed(4, 4, mask.width() + 8, mask.height() + 8);
  // Turning enlarges the image to hold the tilted glyph; background 0 keeps the new corners empty
  // in the mask.
  mask = mask.rotate(angle, VImage::option()->set("background", std::vector<double>{0.0}));
  int left = 0, top = 0, width = 0, height = 0;
  // Pixels more than 10 away from 0 count as ink. The trim matters beyond looks: the mask's width
  // and height become the click box. When no ink is found the size is 0, which crop would refuse,
  // so the mask stays untrimmed.
  left = mask.find_trim(&top, &width, &height,
                        VImage::option()->set("background", std::vector<double>{0.0})->set("threshold", 10.0));
  if (width > 0 && height > 0) mask = mask.crop(left, top, width, height);
  return mask.cast(VIPS_FORMAT_UCHAR);
}

// Paints a mask in one colour over the picture at (x, y), with a faint white halo for contrast.
vips::VImage Paint(const vips::VImage& picture, const vips::VImage& mask, const std::vector<double>& colour,
                   int x, int y) {
  using vips::VImage;
  // The halo is the blurred mask at 60 percent, so full ink of 255 gives an opacity of at most
  // 153.
  VImage halo = mask.gaussblur(1.2).linear(0.6, 0.0).cast(VIPS_FORMAT_UCHAR);
  // new_from_image makes a plain picture of the mask's size in one colour; the mask joined to it
  // becomes the alpha band.
  VImage white = halo.new_from_image(std::vector<double>{255, 255, 255}).bandjoin(halo);
  VImage ink = mask.new_from_image(colour).bandjoin(mask);
  white = white.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  ink = ink.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  // The halo goes down first so that the ink lies on top of it.
  VImage out = picture.composite2(white, VIPS_BLEND_MODE_OVER, VImage::option()->set("x", x)->set("y", y));
  out = out.composite2(ink, VIPS_BLEND_MODE_OVER, VImage::option()->set("x", x)->set("y", y));
  return out;
}

// Two boxes are apart only if at least 4 pixels separate them on one axis. Next to a box at x 10
// that is 30 wide, x 43 still collides when the rows meet, while 44 is free.
bool Overlaps(const std::vector<std::array<int, 4>>& taken, int x, int y, int w, int h) {
  for (const auto& r : taken) {
    if (x < r[0] + r[2] + 4 && r[0] < x + w + 4 && y < r[1] + r[3] + 4 && r[1] < y + h + 4) return true;
  }
  return false;
}

std::string DataUrl(const vips::VImage& img, const char* suffix, std::string_view mime) {
  void* buf = nullptr;
  size_t size = 0;
  // The suffix picks the format and carries the save options in brackets. The buffer comes from
  // GLib's allocator, so it is copied and then released with g_free.
  img.write_to_buffer(suffix, &buf, &size);
  std::string bytes(static_cast<const char*>(buf), size);
  g_free(buf);
  std::string out = "data:";
  out += mime;
  out += ";base64,";
  out += base64::Encode(bytes);
  return out;
}

}  // namespace

std::string FindFont() {
  auto f = LocateFont();
  return f ? f->file : std::string();
}

Result<Captcha> Generate(const Options& opts) {
  using vips::VImage;
  if (auto st = InitVips(); !st.ok()) return {st, {}};
  auto font = LocateFont();
  if (!font) {
    return {Status::Error("验证码字体缺失，请安装中文字体 fonts-wqy-microhei"), {}};
  }
  Rng rng(opts.seed ? *opts.seed : std::random_device{}());
  const int total = opts.targets + opts.decoys;
  std::vector<std::string_view> chars(kChars.begin(), kChars.end());
  std::shuffle(chars.begin(), chars.end(), rng);
  // No character occurs twice in the list, so a target cannot be confused with a decoy. By default
  // indexes 0 to 3 are targets, 4 and 5 decoys.
  chars.resize(std::min<size_t>(chars.size(), size_t(total)));

  try {
    Captcha out;
    VImage main = Background(rng, opts.width, opts.height, 40);
    std::vector<std::array<int, 4>> taken;
    for (int i = 0; i < int(chars.size()); ++i) {
      VImage mask = Glyph(*font, chars[i], Uniform(rng, 30, 38), UniformReal(rng, -35, 35));
      int w = mask.width(), h = mask.height();
      int x = 0, y = 0;
      // Spread the characters; after many tries accept an overlap rather than fail.
      for (int attempt = 0; attempt < 200; ++attempt) {
        // Keeps 2 pixels free at the borders: a glyph 40 wide in a picture of 300 gets x from 2 to
        // 258. If the glyph is too large, the range shrinks to the single value 2.
        x = Uniform(rng, 2, std::max(2, opts.width - w - 2));
        y = Uniform(rng, 2, std::max(2, opts.height - h - 2));
        if (!Overlaps(taken, x, y, w, h)) break;
      }
      taken.push_back({x, y, w, h});
      main = Paint(main, mask, RandomColour(rng, 20, 140), x, y);
      // y + h turns the top edge used for painting into the lower edge that Box stores.
      if (i < opts.targets) out.boxes[i] = Box{x, y + h, w, h};
    }
    // Compositing adds an alpha band; only the three colour bands are kept for saving.
    main = main.extract_band(0, VImage::option()->set("n", 3));

    VImage thumb = Background(rng, opts.thumbWidth, opts.thumbHeight, 8);
    // With the defaults each slot is 150 / 4 = 37 pixels wide. A glyph is centred in its slot, or
    // starts at the slot's left edge when it is wider.
    const int slot = opts.thumbWidth / std::max(1, opts.targets);
    for (int i = 0; i < opts.targets; ++i) {
      VImage mask = Glyph(*font, chars[i], std::max(12, opts.thumbHeight - 16), UniformReal(rng, -20, 20));
      int x = i * slot + std::max(0, (slot - mask.width()) / 2);
      int y = std::max(0, (opts.thumbHeight - mask.height()) / 2);
      thumb = Paint(thumb, mask, RandomColour(rng, 20, 120), x, y);
    }
    thumb = thumb.extract_band(0, VImage::option()->set("n", 3));

    // libvips works lazily, so much of the painting runs only while the pictures are encoded here,
    // and its errors can surface this late in the try block.
    out.image = DataUrl(main, ".jpg[Q=85,strip]", "image/jpeg");
    out.thumbImage = DataUrl(thumb, ".png[strip]", "image/png");
    return {Status::Ok(), std::move(out)};
  } catch (const vips::VError& e) {
    return {Status::Error(std::string("生成验证码失败: ") + e.what()), {}};
  }
}

namespace {

struct Click {
  int64_t X = 0, Y = 0, Index = 0;
  KIV_FIELDS(Click, KIV_FIELD(X, "x"), KIV_FIELD(Y, "y"), KIV_FIELD(Index, "index"))
};
struct CheckReq {
  std::vector<Click> Dots;
  KIV_FIELDS(CheckReq, KIV_FIELD(Dots, "dots"))
};

}  // namespace

Result<std::vector<Dot>> ReadDots(std::string_view params) {
  CheckReq req;
  if (Status st = json::Decode(params, req); !st.ok()) return st;
  std::vector<Dot> dots;
  dots.reserve(req.Dots.size());
  // Clamped before narrowing, because a plain cast could wrap a huge value into a box: 4294967306
  // would become 10.
  auto clamp = [](int64_t v) { return int(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  for (const auto& d : req.Dots) dots.push_back({clamp(d.X), clamp(d.Y)});
  return dots;
}

// The box reaches upward from y. A box at (100, 86), 30 wide and 36 high, accepts x from 100 to
// 140 and y from 45 to 91.
bool Hit(const Box& box, const Dot& dot) {
  return dot.x >= box.x && dot.x <= box.x + box.width + 10 && dot.y >= box.y - box.height - 5 &&
         dot.y <= box.y + 5;
}

Verdict Check(const std::map<int, Box>& boxes, const std::vector<Dot>& dots) {
  // With equal counts, finding each index from 0 upward means that no box is left unchecked.
  if (dots.size() != boxes.size()) return Verdict::WrongCount;
  for (size_t i = 0; i < dots.size(); ++i) {
    auto it = boxes.find(int(i));
    if (it == boxes.end() || !Hit(it->second, dots[i])) return Verdict::Miss;
  }
  return Verdict::Pass;
}

}  // namespace kiv::captcha
