// Quorvane-AD web administration: the small behaviour every page shares.
// No library: the pages work without script except for the marked parts.
(function () {
    "use strict";

    // Marks the menu entry of the page shown, for the eye and for screen readers.
    function markCurrentMenuEntry() {
        var path = window.location.pathname;
        var links = document.querySelectorAll("#Sidebar a.menu");
        for (var i = 0; i < links.length; i++) {
            if (links[i].pathname === path) links[i].setAttribute("aria-current", "page");
        }
    }

    // The error page shown in a pop-up window offers to close it instead of
    // going back to the server status.
    function offerCloseWindow() {
        var card = document.querySelector("[data-close-window]");
        if (!card || card.getAttribute("data-close-window") !== "true") return;
        var close = document.getElementById("CloseWindow");
        var back = document.getElementById("BackLink");
        if (close) {
            close.classList.remove("Hidden");
            close.addEventListener("click", function () { window.close(); });
        }
        if (back) back.classList.add("Hidden");
    }

    document.addEventListener("DOMContentLoaded", function () {
        markCurrentMenuEntry();
        offerCloseWindow();
    });
})();
