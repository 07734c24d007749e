"""Bot walls and ordinary pages that look like them at a glance, shaped as the services and sites
really send them. The namespace site serves them; the tests expect the walls to lead to manual
entry and the ordinary pages to be saved with their text."""

CLOUDFLARE_DETECTION = (
    "<script>(function(){function c(){var b=a.contentDocument||a.contentWindow.document;if(b){var d=b."
    "createElement('script');d.innerHTML=\"window.__CF$cv$params={r:'8a1b2c3d4e5f6789',t:'MTcwMDAwMDAwMA=='};"
    "var a=document.createElement('script');a.nonce='';a.src='/cdn-cgi/challenge-platform/scripts/jsd/main.js';"
    "document.getElementsByTagName('head')[0].appendChild(a);\";b.getElementsByTagName('head')[0].appendChild(d)}}"
    "var a=document.createElement('iframe');a.height=1;a.width=1;a.style.display='none';"
    "document.body.appendChild(a);c()})();</script>")

# path: (status, page). Each one must lead to manual entry.
WALLS = {
    "/wall/cloudflare-managed": (403, """<!DOCTYPE html><html lang="en-US"><head><title>Just a moment...</title>
<meta http-equiv="Content-Type" content="text/html; charset=UTF-8"><meta name="robots" content="noindex,nofollow">
<meta name="viewport" content="width=device-width,initial-scale=1"></head><body><div class="main-wrapper" role="main">
<div class="main-content"><noscript><div class="h2"><span id="challenge-error-text">Enable JavaScript and cookies to
continue</span></div></noscript></div></div><script>(function(){window._cf_chl_opt={cvId: '3',cZone: "example.com",
cType: 'managed',cRay: '8a1b2c3d4e5f6789',cH: 'x',cUPMDTk: "\\/?__cf_chl_tk=abc"};var cpo=document.createElement('script');
cpo.src='/cdn-cgi/challenge-platform/h/b/orchestrate/chl_page/v1?ray=8a1b2c3d4e5f6789';window._cf_chl_opt.cOgUHash=
location.hash;document.getElementsByTagName('head')[0].appendChild(cpo);}());</script></body></html>"""),
    "/wall/cloudflare-js": (503, """<!DOCTYPE HTML><html lang="en-US"><head><meta charset="UTF-8" />
<title>Just a moment...</title></head><body><table width="100%" height="100%" cellpadding="20"><tr>
<td align="center" valign="middle"><div class="cf-browser-verification cf-im-under-attack"><noscript>
<h1 data-translate="turn_on_js" style="color:#bd2426;">Please turn JavaScript on and reload the page.</h1></noscript>
<div id="cf-content"><h1><span data-translate="checking_browser">Checking your browser before accessing</span>
example.com.</h1><p>This process is automatic. Your browser will redirect to your requested content shortly.</p>
</div><form id="challenge-form" action="/?__cf_chl_jschl_tk__=abc" method="POST"
enctype="application/x-www-form-urlencoded"><input type="hidden" name="r" value="xyz"/></form></div>
<div class="attribution">DDoS protection by <a rel="noopener noreferrer" href="https://www.cloudflare.com/">Cloudflare</a>
<br />Ray ID: 8a1b2c3d4e5f6789</div></td></tr></table></body></html>"""),
    "/wall/cloudflare-captcha": (403, """<!DOCTYPE html><html lang="en-US"><head>
<title>Attention Required! | Cloudflare</title><meta charset="UTF-8" /></head><body><div id="cf-wrapper">
<div id="cf-error-details" class="cf-error-details-wrapper"><h1 data-translate="challenge_headline">One more step</h1>
<h2 class="cf-subheadline">Please complete the security check to access example.com</h2></div></div></body></html>"""),
    "/wall/akamai": (403, """<HTML><HEAD>
<TITLE>Access Denied</TITLE>
</HEAD><BODY>
<H1>Access Denied</H1>

You don't have permission to access "http&#58;&#47;&#47;www&#46;example&#46;com&#47;" on this server.<P>
Reference&#32;&#35;18&#46;5e6c1002&#46;1700000000&#46;1a2b3c4d
</BODY>
</HTML>
"""),
    "/wall/imperva": (200, """<html style="height:100%"><head><META NAME="ROBOTS" CONTENT="NOINDEX, NOFOLLOW">
<meta name="format-detection" content="telephone=no"><meta name="viewport" content="initial-scale=1.0">
<meta http-equiv="X-UA-Compatible" content="IE=edge,chrome=1"></head><body style="margin:0px;height:100%">
<iframe id="main-iframe" src="/_Incapsula_Resource?CWUDNSAI=9&xinfo=7-12345-0%200NNN%20RT&incident_id=123-456&edet=12&cinfo=04000000&rpinfo=0&mth=GET"
frameborder=0 width="100%" height="100%" marginheight="0px" marginwidth="0px">Request unsuccessful. Incapsula
incident ID: 123-456</iframe></body></html>"""),
    "/wall/rate-limit-captcha": (429, """<!DOCTYPE html><html><head><title>Too Many Requests</title>
<script src="https://www.google.com/recaptcha/api.js" async defer></script></head><body><h1>Too many requests</h1>
<p>We have seen unusual traffic from your network. Please solve the captcha to go on.</p>
<form method="post" action="/verify"><div class="g-recaptcha" data-sitekey="6Lc_test"></div>
<button type="submit">Continue</button></form></body></html>"""),
}

# path: (status, page, a word found only in its text). Each one must be saved with its text.
ORDINARY = {
    "/docs/api": (200, """<!DOCTYPE html><html><head><title>Frobnicator API reference</title>
<link rel="stylesheet" href="https://cdnjs.cloudflare.com/ajax/libs/highlight.js/11.9.0/styles/github.min.css">
<script src="https://cdnjs.cloudflare.com/ajax/libs/highlight.js/11.9.0/highlight.min.js"></script>
<script src="https://cdnjs.cloudflare.com/ajax/libs/jquery/3.7.1/jquery.min.js"></script></head>
<body><h1>Frobnicator API</h1><p>The frobnicate call returns a handle that you close when done.</p>
<pre><code>handle = frobnicate(path)</code></pre>""" + CLOUDFLARE_DETECTION + "</body></html>",
                  "frobnicate"),
    "/news/cdn-outage": (200, """<!DOCTYPE html><html><head><title>How one CDN outage took down half the web</title>
</head><body><article><h1>How one CDN outage took down half the web</h1><p>For two hours on Tuesday, sites behind
Cloudflare answered with errors. Visitors saw "Just a moment..." pages that never finished, and some saw
"Access denied" or "Request rejected" instead; the company blamed a configuration change.</p></article></body></html>""",
                         "configuration"),
    "/help/access-denied": (200, """<!DOCTYPE html><html><head><title>Fixing "access denied" errors</title></head>
<body><h1>Why do I get "Access denied"?</h1><p>An access denied error means the server understood the request but
your account lacks the permissions for it. Ask an administrator to grant them, then enable JavaScript and cookies
in your browser and sign in again.</p></body></html>""", "administrator"),
}

PAGES = {path: (status, page) for path, (status, page) in WALLS.items()}
PAGES.update({path: (status, page) for path, (status, page, _) in ORDINARY.items()})
