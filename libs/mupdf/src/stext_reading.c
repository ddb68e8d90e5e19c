// The structured text of a page as a reader sees it: accents that a font draws as glyphs of their own are
// put on their letters, and text a program drew from the foot of the page upwards is put back in the
// order of its lines. Both only relink or rewrite what MuPDF built, so nothing here can fail.
#include "tessary_mupdf/mupdf_shim.h"

#include <math.h>
#include <mupdf/fitz.h>
#include <utf8proc.h>

// The combining mark of a spacing accent, or 0. TeX's default font encoding has no accented letters: it
// draws the accent glyph over the letter.
static int cr_mu_combining_mark(int c) {
    switch (c) {
        case 0x00A8:
            return 0x0308;  // diaeresis
        case 0x00B4:
            return 0x0301;  // acute
        case 0x0060:
            return 0x0300;  // grave
        case 0x005E:
        case 0x02C6:
            return 0x0302;  // circumflex
        case 0x007E:
        case 0x02DC:
            return 0x0303;  // tilde
        case 0x00B8:
            return 0x0327;  // cedilla
        case 0x02C7:
            return 0x030C;  // caron
        case 0x02DA:
            return 0x030A;  // ring
        case 0x00AF:
            return 0x0304;  // macron
        case 0x02D8:
            return 0x0306;  // breve
        default:
            return 0;
    }
}

static int cr_mu_is_letter(int c) {
    switch (utf8proc_category(c)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LO:
            return 1;
        default:
            return 0;
    }
}

static float cr_mu_left(const fz_stext_char* ch) {
    return fminf(fminf(ch->quad.ul.x, ch->quad.ll.x), fminf(ch->quad.ur.x, ch->quad.lr.x));
}

static float cr_mu_right(const fz_stext_char* ch) {
    return fmaxf(fmaxf(ch->quad.ul.x, ch->quad.ll.x), fmaxf(ch->quad.ur.x, ch->quad.lr.x));
}

// An accent stands over (or, a cedilla, under) a letter when its middle lies within the letter's width:
// set as text, an accent character takes its own width beside its neighbours instead.
static int cr_mu_accent_on(const fz_stext_char* accent, const fz_stext_char* letter) {
    if (!letter || !cr_mu_is_letter(letter->c))
        return 0;
    const float middle = 0.5f * (cr_mu_left(accent) + cr_mu_right(accent));
    return middle > cr_mu_left(letter) && middle < cr_mu_right(letter);
}

// The letter with the mark as one character (NFC), or 0 when Unicode has no such character. A dotless i
// or j carries its accent in place of the dot.
static int cr_mu_compose(int letter, int mark) {
    if (letter == 0x0131)
        letter = 'i';
    else if (letter == 0x0237)
        letter = 'j';
    utf8proc_int32_t pair[2] = {letter, mark};
    if (utf8proc_normalize_utf32(pair, 2, (utf8proc_option_t)(UTF8PROC_STABLE | UTF8PROC_COMPOSE)) != 1)
        return 0;
    return pair[0];
}

static void cr_mu_swap_chars(fz_stext_char* a, fz_stext_char* b) {
    fz_stext_char held = *a;
    fz_stext_char* a_next = a->next;
    fz_stext_char* b_next = b->next;
    *a = *b;
    *b = held;
    a->next = a_next;
    b->next = b_next;
}

static void cr_mu_compose_line(fz_stext_line* line) {
    fz_stext_char* before = NULL;
    fz_stext_char* ch = line->first_char;
    while (ch) {
        const int mark = cr_mu_combining_mark(ch->c);
        fz_stext_char* letter = NULL;
        if (mark && cr_mu_accent_on(ch, ch->next))
            letter = ch->next;
        else if (mark && cr_mu_accent_on(ch, before))
            letter = before;
        if (!letter) {
            before = ch;
            ch = ch->next;
            continue;
        }
        const int composed = cr_mu_compose(letter->c, mark);
        if (composed) {
            // The accent goes; the letter keeps its own place and box.
            letter->c = composed;
            fz_stext_char* next = ch->next;
            if (before)
                before->next = next;
            else
                line->first_char = next;
            if (line->last_char == ch)
                line->last_char = before;
            ch = next;
            continue;
        }
        // No precomposed letter: the mark follows its letter, in the accent's place.
        ch->c = mark;
        if (letter == ch->next) {
            cr_mu_swap_chars(ch, letter);
            before = letter;
            ch = letter->next;
        } else {
            before = ch;
            ch = ch->next;
        }
    }
}

static int cr_mu_horizontal(const fz_stext_line* line) {
    return line->wmode == 0 && line->first_char && fabsf(line->dir.y) < 0.01f && line->dir.x > 0.0f;
}

static void cr_mu_unlink_line(fz_stext_block* block, fz_stext_line* line) {
    if (line->prev)
        line->prev->next = line->next;
    else
        block->u.t.first_line = line->next;
    if (line->next)
        line->next->prev = line->prev;
    else
        block->u.t.last_line = line->prev;
}

// In small sizes TeX draws an accent to the right of where the letter under it starts, and MuPDF, seeing
// the pen go back for the letter, ends the line at the accent: the accent is the last character of one
// line and its letter the first of the next. The accent is put on its letter; when that leaves the lines
// one run of text on one baseline (the accent alone had cut it), they become one line again.
static void cr_mu_compose_across_lines(fz_stext_block* block) {
    fz_stext_line* line = block->u.t.first_line;
    while (line && line->next) {
        fz_stext_line* next = line->next;
        fz_stext_char* accent = line->last_char;
        fz_stext_char* letter = next->first_char;
        const int mark = accent ? cr_mu_combining_mark(accent->c) : 0;
        const int composed = mark && cr_mu_accent_on(accent, letter) ? cr_mu_compose(letter->c, mark) : 0;
        if (!composed) {
            line = next;
            continue;
        }
        letter->c = composed;
        fz_stext_char* before = NULL;
        for (fz_stext_char* ch = line->first_char; ch != accent; ch = ch->next)
            before = ch;
        if (before)
            before->next = NULL;
        else
            line->first_char = NULL;
        line->last_char = before;
        if (!before) {
            // The accent was the line: the next line takes its place.
            cr_mu_unlink_line(block, line);
            line = next;
            continue;
        }
        const float height = fmaxf(line->bbox.y1 - line->bbox.y0, next->bbox.y1 - next->bbox.y0);
        const int same_baseline = fabsf(before->origin.y - letter->origin.y) < 0.2f * height;
        if (cr_mu_horizontal(line) && cr_mu_horizontal(next) && same_baseline &&
            letter->origin.x >= before->origin.x) {
            before->next = next->first_char;
            line->last_char = next->last_char;
            line->bbox = fz_union_rect(line->bbox, next->bbox);
            cr_mu_unlink_line(block, next);
            continue;
        }
        line = next;
    }
}

// True when line B sits wholly above line A, by at least half a line: B was drawn after the line below it.
static int cr_mu_line_above(const fz_stext_line* a, const fz_stext_line* b) {
    const float height = fmaxf(a->bbox.y1 - a->bbox.y0, b->bbox.y1 - b->bbox.y0);
    return b->first_char->origin.y < a->first_char->origin.y - 0.5f * height;
}

// A block whose every line lies above the one before it is read from its top line down.
static void cr_mu_order_lines(fz_stext_block* block) {
    fz_stext_line* first = block->u.t.first_line;
    if (!first || !first->next)
        return;
    for (fz_stext_line* line = first; line; line = line->next) {
        if (!cr_mu_horizontal(line) || (line->prev && !cr_mu_line_above(line->prev, line)))
            return;
    }
    fz_stext_line* line = first;
    while (line) {
        fz_stext_line* next = line->next;
        line->next = line->prev;
        line->prev = next;
        line = next;
    }
    block->u.t.first_line = block->u.t.last_line;
    block->u.t.last_line = first;
}

// True when block B lies above block A and shares some of its width (the same column).
static int cr_mu_block_above(const fz_stext_block* a, const fz_stext_block* b) {
    if (a->type != FZ_STEXT_BLOCK_TEXT || b->type != FZ_STEXT_BLOCK_TEXT)
        return 0;
    const float tolerance = 0.5f;
    return b->bbox.y1 <= a->bbox.y0 + tolerance && b->bbox.x0 < a->bbox.x1 && a->bbox.x0 < b->bbox.x1;
}

static void cr_mu_reverse_blocks(fz_stext_page* page, fz_stext_block* first, fz_stext_block* last) {
    fz_stext_block* before = first->prev;
    fz_stext_block* after = last->next;
    fz_stext_block* block = first;
    while (block != after) {
        fz_stext_block* next = block->next;
        block->next = block->prev;
        block->prev = next;
        block = next;
    }
    last->prev = before;
    first->next = after;
    if (before)
        before->next = last;
    else
        page->first_block = last;
    if (after)
        after->prev = first;
    else
        page->last_block = first;
}

// A run of blocks each above the one before it, in one column, was drawn bottom-up and is read top-down. A
// single step up is often a page's header or footer drawn out of turn, so a run of two blocks is turned
// only when it is the whole page.
static void cr_mu_order_blocks(fz_stext_page* page) {
    fz_stext_block* block = page->first_block;
    while (block) {
        fz_stext_block* last = block;
        int length = 1;
        while (last->next && cr_mu_block_above(last, last->next)) {
            last = last->next;
            ++length;
        }
        fz_stext_block* after = last->next;
        const int whole_page = block == page->first_block && !after;
        if (length >= 3 || (length == 2 && whole_page))
            cr_mu_reverse_blocks(page, block, last);
        block = after;
    }
}

void cr_mu_stext_as_read(cr_mu_stext* text) {
    fz_stext_page* page = (fz_stext_page*)text;
    for (fz_stext_block* block = page->first_block; block; block = block->next) {
        if (block->type != FZ_STEXT_BLOCK_TEXT)
            continue;
        for (fz_stext_line* line = block->u.t.first_line; line; line = line->next)
            cr_mu_compose_line(line);
        cr_mu_compose_across_lines(block);
        cr_mu_order_lines(block);
    }
    cr_mu_order_blocks(page);
}
