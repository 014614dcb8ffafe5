// The DOM check every screen passes, as a function expression run inside the page (by Playwright in
// Chromium, by the GTK window's test harness in WebKitGTK): the elements of the shown page whose
// content is wider than they are (clipped or overflowing), and whether the document scrolls sideways;
// empty when the screen is clean.
() => {
  const found = [];
  for (const element of document.querySelectorAll("body *")) {
    const style = getComputedStyle(element);
    if (style.display === "none" || element.closest("[hidden]")) continue;
    if (style.clipPath !== "none") continue; // visually hidden labels
    if (element.scrollWidth > element.clientWidth + 1 && style.overflowX !== "auto" && style.overflowX !== "scroll") {
      if (element.clientWidth > 0)
        found.push(`${element.tagName}.${element.className} ${element.scrollWidth}>${element.clientWidth}`);
    }
  }
  if (document.documentElement.scrollWidth > window.innerWidth) found.push("document scrolls sideways");
  return found;
};
