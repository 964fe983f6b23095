// Bytes and time of the terminal renderer: a whole drawing, a one-cell change, menu repaints.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "platform/terminal/screen_renderer.h"
#include "tests/support/sample_pages.h"

namespace farlim {
namespace {

using testing::menu_page;
using testing::put_text;

// A page of key names in columns, as a directory of many keys shows them.
ScreenImage directory_page() {
  ScreenImage page;
  put_text(page, 0, 0, "Keys defined:");
  const std::string_view names[] = {"F1  ", "F2  ", "^A  ", "AltQ", "S-F1", "Home", "PgDn"};
  for (int row = 2; row < 23; ++row)
    for (int column = 0; column + 4 <= 80; column += 5)
      put_text(page, column, row, names[(row * 16 + column) % 7]);
  put_text(page, 0, 24, "Press any key");
  page.cursor = {13, 24};
  return page;
}

// Every cell written, in four attributes: the most a drawing can carry.
ScreenImage dense_page() {
  ScreenImage page;
  const std::uint8_t attributes[] = {0x07, 0x0F, 0x70, 0x1E};
  for (int row = 0; row < kScreenRows; ++row)
    for (int column = 0; column < kScreenColumns; ++column)
      page.at(column, row) = Cell{static_cast<std::uint8_t>(0x21 + (row * 80 + column) % 200),
                                  attributes[(column / 10 + row) % 4]};
  return page;
}

// The drawing that follows one of `from`: the renderer that drew it is copied each time.
void change(benchmark::State& state, const ScreenImage& from, const ScreenImage& to) {
  ScreenRenderer drawn;
  drawn.draw(from, {});
  std::size_t bytes = 0;
  for (auto _ : state) {
    ScreenRenderer renderer = drawn;
    const std::string out = renderer.draw(to, {});
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void first(benchmark::State& state, const ScreenImage& page) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    ScreenRenderer renderer;
    const std::string out = renderer.draw(page, {});
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_FullRedrawMenu(benchmark::State& state) { first(state, menu_page("ON ")); }
void BM_FullRedrawDirectory(benchmark::State& state) { first(state, directory_page()); }
void BM_FullRedrawDense(benchmark::State& state) { first(state, dense_page()); }

void BM_OneCellChange(benchmark::State& state) {
  const ScreenImage a = menu_page("ON ");
  ScreenImage b = a;
  b.at(60, 10).character = 'x';
  b.cursor = {61, 10};
  change(state, a, b);
}

void BM_UnchangedPage(benchmark::State& state) {
  change(state, menu_page("ON "), menu_page("ON "));
}

void BM_MenuRepaintStatusToggle(benchmark::State& state) {
  change(state, menu_page("ON "), menu_page("OFF"));
}

void BM_MenuRepaintAfterDirectory(benchmark::State& state) {
  change(state, directory_page(), menu_page("ON "));
}

void BM_DirectoryAfterMenu(benchmark::State& state) {
  change(state, menu_page("ON "), directory_page());
}

BENCHMARK(BM_FullRedrawMenu);
BENCHMARK(BM_FullRedrawDirectory);
BENCHMARK(BM_FullRedrawDense);
BENCHMARK(BM_OneCellChange);
BENCHMARK(BM_UnchangedPage);
BENCHMARK(BM_MenuRepaintStatusToggle);
BENCHMARK(BM_MenuRepaintAfterDirectory);
BENCHMARK(BM_DirectoryAfterMenu);

}  // namespace
}  // namespace farlim
