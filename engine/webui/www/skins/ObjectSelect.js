// The object picker: hands the chosen object to the page that opened it.
(function () {
    "use strict";
    // The page that opened the picker names the field to fill with "id"; the
    // links of the location drop it, so the first one seen is kept for the window.
    var id = new URLSearchParams(window.location.search).get("id");
    try {
        if (id) window.sessionStorage.setItem("ObjectSelectField", id);
        else id = window.sessionStorage.getItem("ObjectSelectField") || "";
    } catch (e) {
        id = id || "";
    }

    // Hands the chosen DN (URL-encoded) to the opening page.
    function selectObject(value) {
        var dn = decodeURIComponent(String(value).replace(/\+/g, " "));
        var opener = window.opener;
        if (opener && !opener.closed && typeof opener.setSelectedObject === "function")
            opener.setSelectedObject(id, dn);
    }

    // An object's link chooses it and closes the window.
    document.addEventListener("DOMContentLoaded", function () {
        var links = document.querySelectorAll("#SelectObjects a[data-select]");
        for (var i = 0; i < links.length; i++) {
            links[i].addEventListener("click", function (e) {
                e.preventDefault();
                selectObject(e.currentTarget.getAttribute("data-select"));
                window.close();
            });
        }
    });
})();
