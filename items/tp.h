/* tp.h -- the touch screen edge test: the frame of rectangles along the
 * screen border and the rule that marks them. */
#pragma once

constexpr int TP_COLUMN_RECTS = 23;   /* rectangles in each side column */
constexpr int TP_ROW_RECTS = 10;      /* rectangles in the top and bottom rows */
constexpr int TP_RECT_TOTAL = 2 * TP_COLUMN_RECTS + 2 * TP_ROW_RECTS;   /* 66 */

struct tp_point {
    int x, y;
};
struct tp_rect {
    tp_point tl, tr, bl, br;   /* corners: top-left, top-right, bottom-left, bottom-right */
    int done;                  /* 1 once touched */
};
/* The frame for a W x H screen. The four corner rectangles of the rows lie
 * under the columns and start as done, so touched starts at 4. */
struct tp_frame {
    int w, h, rect_w, rect_h;   /* rect_w = w / 10, rect_h = h / 23 */
    tp_rect left[TP_COLUMN_RECTS], right[TP_COLUMN_RECTS];
    tp_rect top[TP_ROW_RECTS], bottom[TP_ROW_RECTS];
    int touched;
};

void tp_frame_init(tp_frame* f, int w, int h);
/* The rectangle under screen point (x, y) if it is not done yet (it is then
 * marked and counted), else nullptr. Points with a negative coordinate and
 * points outside the frame mark nothing. */
tp_rect* tp_frame_mark(tp_frame* f, int x, int y);
/* 1 once every rectangle is done. */
int tp_frame_complete(const tp_frame* f);
