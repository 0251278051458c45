// Quorvane-AD web administration: the small behaviour every page shares.
// No library: the pages work without script except for the marked parts.
// No page has inline script or handlers (the server's policy refuses them):
// elements ask for behaviour with data- attributes, bound here or in the
// page's own script file.
(function () {
    "use strict";

    // Marks the menu entry of the page shown, for the eye and for screen readers;
    // a page opened from another page's list names that page (data-menu-page).
    function markCurrentMenuEntry() {
        var owner = document.querySelector("#MainContent [data-menu-page]");
        var path = owner ? owner.getAttribute("data-menu-page") : window.location.pathname;
        var links = document.querySelectorAll("#Sidebar a.menu:not([data-submit-form])");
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

    // A pop-up window's Close button.
    function bindCloseButton() {
        var button = document.getElementById("CloseButton");
        if (button) button.addEventListener("click", function () { window.close(); });
    }

    // A link that submits the form it names (a menu entry that posts).
    function bindSubmitLinks() {
        var links = document.querySelectorAll("a[data-submit-form]");
        for (var i = 0; i < links.length; i++) {
            links[i].addEventListener("click", function (e) {
                e.preventDefault();
                var form = document.forms[e.currentTarget.getAttribute("data-submit-form")];
                if (form) form.submit();
            });
        }
    }

    // A link whose page opens in a new window.
    function bindPopupLinks() {
        var links = document.querySelectorAll("a[data-popup]");
        for (var i = 0; i < links.length; i++) {
            links[i].addEventListener("click", function (e) {
                e.preventDefault();
                window.open(e.currentTarget.href);
            });
        }
    }

    document.addEventListener("DOMContentLoaded", function () {
        markCurrentMenuEntry();
        offerCloseWindow();
        bindCloseButton();
        bindSubmitLinks();
        bindPopupLinks();
    });
})();
