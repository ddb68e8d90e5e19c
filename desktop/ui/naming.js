// Section 2: the naming pattern, the parts of the new name in the order picked, each in English or 中文.
import { $, element, extension } from "./invoke.js";
import { documents, onDocumentsChange } from "./documents.js";

const TAGS = [
  { tag: "title", en: "Article Title", zh: "文章标题" },
  { tag: "shortName", en: "Article Short Title", zh: "文章简称" },
  { tag: "author", en: "Author", zh: "作者" },
  { tag: "date", en: "Time", zh: "时间" },
  { tag: "companyName", en: "Company Name", zh: "公司名" },
  { tag: "conferenceName", en: "Conference Name", zh: "会议名" },
  { tag: "version", en: "Version Number", zh: "版本号" },
];

const pattern = [];  // {tag, zhCn}, in the order picked

export const renameTags = () => pattern.map((p) => ({ tag: p.tag, zhCn: p.zhCn }));
export const sortOnly = () => $("sort-only").checked;

function labelOf(part) {
  const tag = TAGS.find((t) => t.tag === part.tag);
  return part.zhCn ? tag.zh : tag.en;
}

function render() {
  const chips = $("tags");
  chips.replaceChildren();
  for (const tag of TAGS) {
    const index = pattern.findIndex((p) => p.tag === tag.tag);
    const pick = element("button", { type: "button", className: "small",
      textContent: index >= 0 ? labelOf(pattern[index]) : tag.en });
    pick.dataset.tag = tag.tag;
    pick.setAttribute("aria-pressed", index >= 0 ? "true" : "false");
    pick.addEventListener("click", () => {
      if (index >= 0) { pattern.splice(index, 1); } else { pattern.push({ tag: tag.tag, zhCn: false }); }
      render();
    });
    const chip = element("span", { className: "chip" + (index >= 0 ? " on" : "") });
    if (index >= 0) {
      const lang = element("button", { type: "button", className: "lang small",
        textContent: pattern[index].zhCn ? "中文" : "English", title: "Switch the language of this part" });
      lang.dataset.lang = tag.tag;
      lang.addEventListener("click", () => {
        pattern[index].zhCn = !pattern[index].zhCn;
        render();
      });
      chip.append(element("span", { className: "order", textContent: String(index + 1) }), pick, lang);
    } else {
      chip.append(pick);
    }
    chips.append(chip);
  }
  const labels = pattern.length ? pattern.map(labelOf).join("-") : "文章标题 (the title)";
  // Each document keeps its own extension; the first one stands for them.
  const first = documents().find((path) => extension(path));
  $("preview").textContent = labels + (first ? "." + extension(first).toLowerCase() : " + the document's extension");
}

export function startNaming() {
  onDocumentsChange(render);
  render();
}
